/*
 * The registry after the trace-group list has run holds every trace event of
 * the programs, group by group in the fixed group order and within a group in
 * the fixed event order, so an event keeps the same id in every program and
 * every build. The lists below are kept by hand: they guard the events files
 * against an event added, dropped, renamed or moved.
 *
 * Events that no code fires yet are declared all the same; they hold their
 * ids, and switching one on by name works (and prints when fired).
 */
#include "trace/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/program-name.h"
#include "util/log.h"
#include "util/module.h"
#include "util/trace.h"

namespace event_list_test {

// Ids 0 to 11. The rows read left to right, then down, so breakpoint_singlestep has id 2 and
// job_apply_verb id 4. A name put in or taken out here shifts the id of whatever follows it, in
// this group and in the later ones.
static const char *const root_events[] = {
    "breakpoint_insert", "breakpoint_remove", "breakpoint_singlestep", "job_state_transition",
    "job_apply_verb",    "job_completed",     "ymp_job_cancel",        "ymp_job_pause",
    "ymp_job_resume",    "ymp_job_complete",  "ymp_job_finalize",      "ymp_job_dismiss",
};

// Ids 12 to 28. Twelve root events come first, so the name at index i here has id 12 + i:
// ycrypto_tls_session_new, at index 10, has id 22.
static const char *const crypto_events[] = {
    "ycrypto_tls_creds_load_dh",
    "ycrypto_tls_creds_get_path",
    "ycrypto_tls_creds_anon_load",
    "ycrypto_tls_creds_psk_load",
    "ycrypto_tls_creds_x509_load",
    "ycrypto_tls_creds_x509_check_basic_constraints",
    "ycrypto_tls_creds_x509_check_key_usage",
    "ycrypto_tls_creds_x509_check_key_purpose",
    "ycrypto_tls_creds_x509_load_cert",
    "ycrypto_tls_creds_x509_load_cert_list",
    "ycrypto_tls_session_new",
    "ycrypto_tls_session_check_creds",
    "ycrypto_tls_session_parameters",
    "ycrypto_tls_session_bug1717_workaround",
    "ycrypto_tls_cipher_suite_priority",
    "ycrypto_tls_cipher_suite_info",
    "ycrypto_tls_cipher_suite_count",
};

// Ids 29 and 30. Swapping the two would leave the group's size as it is, yet fail both the order
// check and the id check.
static const char *const yom_events[] = {
    "object_dynamic_cast_assert",
    "object_class_dynamic_cast_assert",
};

// Ids 31 to 37, again read along the rows: yauthz_list_default_policy starts the second row and
// has id 34.
static const char *const authz_events[] = {
    "yauthz_is_allowed",          "yauthz_simple_is_allowed", "yauthz_list_check_rule",
    "yauthz_list_default_policy", "yauthz_list_file_load",    "yauthz_list_file_refresh",
    "yauthz_pam_check",
};

// Ids 38 to 215, 178 names in all. A prefix does not tell the group: several nbd_ events belong
// here and not to the nbd list, and two of them stand between qcow2_ names. Names are compared
// with their case, which matters for file_FindEjectableOpticalMedia.
static const char *const block_events[] = {
    "bdrv_open_common",
    "bdrv_lock_medium",
    "blk_co_preadv",
    "blk_co_pwritev",
    "blk_root_attach",
    "blk_root_detach",
    "bdrv_co_preadv_part",
    "bdrv_co_pwritev_part",
    "bdrv_co_pwrite_zeroes",
    "bdrv_co_do_copy_on_readv",
    "bdrv_co_copy_range_from",
    "bdrv_co_copy_range_to",
    "bdrv_enable_copy_on_read",
    "bdrv_disable_copy_on_read",
    "stream_one_iteration",
    "stream_start",
    "stream_read",
    "stream_read_finish",
    "commit_one_iteration",
    "commit_start",
    "mirror_start",
    "mirror_restart_iter",
    "mirror_before_flush",
    "mirror_before_drain",
    "mirror_before_sleep",
    "mirror_one_iteration",
    "mirror_iteration_done",
    "mirror_yield",
    "mirror_yield_in_flight",
    "backup_do_cow_enter",
    "backup_do_cow_return",
    "block_copy_skip_range",
    "block_copy_process",
    "block_copy_copy_range_fail",
    "block_copy_read_fail",
    "block_copy_write_fail",
    "block_copy_write_zeroes_fail",
    "ymp_block_job_cancel",
    "ymp_block_job_pause",
    "ymp_block_job_resume",
    "ymp_block_job_complete",
    "ymp_block_job_finalize",
    "ymp_block_job_dismiss",
    "ymp_block_stream",
    "file_paio_submit",
    "luring_init_state",
    "luring_cleanup_state",
    "luring_unplug_fn",
    "luring_do_submit",
    "luring_do_submit_done",
    "luring_co_submit",
    "luring_process_completion",
    "luring_io_uring_submit",
    "luring_resubmit_short_io",
    "qcow2_add_task",
    "qcow2_writev_start_req",
    "qcow2_writev_done_req",
    "qcow2_writev_start_part",
    "qcow2_writev_done_part",
    "qcow2_writev_data",
    "qcow2_pwrite_zeroes_start_req",
    "qcow2_pwrite_zeroes",
    "qcow2_skip_cow",
    "qcow2_co_block_status",
    "nbd_client_co_block_status",
    "nbd_client_co_block_status_no_ext",
    "qcow2_alloc_clusters_offset",
    "qcow2_handle_copied",
    "qcow2_handle_alloc",
    "qcow2_do_alloc_clusters_offset",
    "qcow2_cluster_alloc_phys",
    "qcow2_cluster_link_l2",
    "qcow2_l2_allocate",
    "qcow2_l2_allocate_get_empty",
    "qcow2_l2_allocate_write_l2",
    "qcow2_l2_allocate_write_l1",
    "qcow2_l2_allocate_done",
    "qcow2_cache_get",
    "qcow2_cache_get_replace_entry",
    "qcow2_cache_get_read",
    "qcow2_cache_get_done",
    "qcow2_cache_flush",
    "qcow2_cache_entry_flush",
    "qcow2_process_discards_failed_region",
    "qcow2_snapshot_goto_enter",
    "qcow2_snapshot_goto_finish",
    "qcow2_snapshot_create",
    "qcow2_snapshot_create_finish",
    "qcow2_snapshot_delete",
    "qed_alloc_l2_cache_entry",
    "qed_unref_l2_cache_entry",
    "qed_find_l2_cache_entry",
    "qed_read_table",
    "qed_read_table_cb",
    "qed_write_table",
    "qed_write_table_cb",
    "qed_need_check_timer_cb",
    "qed_start_need_check_timer",
    "qed_cancel_need_check_timer",
    "qed_aio_complete",
    "qed_aio_setup",
    "qed_aio_next_io",
    "qed_aio_read_data",
    "qed_aio_write_data",
    "qed_aio_write_prefill",
    "qed_aio_write_postfill",
    "qed_aio_write_main",
    "nvme_controller_capability_raw",
    "nvme_controller_capability",
    "nvme_controller_spec_version",
    "nvme_kick",
    "nvme_dma_flush_queue_wait",
    "nvme_error",
    "nvme_process_completion",
    "nvme_complete_command",
    "nvme_submit_command",
    "nvme_submit_command_raw",
    "nvme_handle_event",
    "nvme_poll_queue",
    "nvme_prw_aligned",
    "nvme_write_zeroes",
    "nvme_yiov_unaligned",
    "nvme_prw_buffered",
    "nvme_rw_done",
    "nvme_dsm",
    "nvme_dsm_done",
    "nvme_dma_map_flush",
    "nvme_free_req_queue_wait",
    "nvme_create_queue_pair",
    "nvme_free_queue_pair",
    "nvme_cmd_map_yiov",
    "nvme_cmd_map_yiov_pages",
    "nvme_cmd_map_yiov_iov",
    "iscsi_xcopy",
    "nbd_parse_blockstatus_compliance",
    "nbd_structured_read_compliance",
    "nbd_extended_headers_compliance",
    "nbd_read_reply_entry_fail",
    "nbd_co_request_fail",
    "nbd_client_handshake",
    "nbd_client_handshake_success",
    "nbd_reconnect_attempt",
    "nbd_reconnect_attempt_result",
    "ssh_restart_coroutine",
    "ssh_flush",
    "ssh_check_host_key_knownhosts",
    "ssh_connect_to_ssh",
    "ssh_co_yield",
    "ssh_co_yield_back",
    "ssh_getlength",
    "ssh_co_create_opts",
    "ssh_read",
    "ssh_read_buf",
    "ssh_read_return",
    "ssh_write",
    "ssh_write_buf",
    "ssh_write_return",
    "ssh_seek",
    "ssh_auth_methods",
    "ssh_server_status",
    "curl_timer_cb",
    "curl_sock_cb",
    "curl_read_cb",
    "curl_open",
    "curl_open_size",
    "curl_setup_preadv",
    "curl_close",
    "file_do_fallocate",
    "file_copy_file_range",
    "file_FindEjectableOpticalMedia",
    "file_setup_cdrom",
    "file_hdev_is_sg",
    "file_flush_fdatasync_failed",
    "zbd_zone_report",
    "zbd_zone_mgmt",
    "zbd_zone_append",
    "zbd_zone_append_complete",
    "sftp_error",
};

// Ids 216 to 274. An event appended at the end of this list keeps the ids within the group but
// moves those of nbd, scsi, yapi and util up by one.
static const char *const io_events[] = {
    "yio_task_new",
    "yio_task_complete",
    "yio_task_thread_start",
    "yio_task_thread_run",
    "yio_task_thread_exit",
    "yio_task_thread_result",
    "yio_task_thread_source_attach",
    "yio_task_thread_source_cancel",
    "yio_channel_null_new",
    "yio_channel_socket_new",
    "yio_channel_socket_new_fd",
    "yio_channel_socket_connect_sync",
    "yio_channel_socket_connect_async",
    "yio_channel_socket_connect_fail",
    "yio_channel_socket_connect_complete",
    "yio_channel_socket_listen_sync",
    "yio_channel_socket_listen_async",
    "yio_channel_socket_listen_fail",
    "yio_channel_socket_listen_complete",
    "yio_channel_socket_dgram_sync",
    "yio_channel_socket_dgram_async",
    "yio_channel_socket_dgram_fail",
    "yio_channel_socket_dgram_complete",
    "yio_channel_socket_accept",
    "yio_channel_socket_accept_fail",
    "yio_channel_socket_accept_complete",
    "yio_channel_file_new_fd",
    "yio_channel_file_new_path",
    "yio_channel_tls_new_client",
    "yio_channel_tls_new_server",
    "yio_channel_tls_handshake_start",
    "yio_channel_tls_handshake_pending",
    "yio_channel_tls_handshake_fail",
    "yio_channel_tls_handshake_complete",
    "yio_channel_tls_handshake_cancel",
    "yio_channel_tls_bye_start",
    "yio_channel_tls_bye_pending",
    "yio_channel_tls_bye_fail",
    "yio_channel_tls_bye_complete",
    "yio_channel_tls_bye_cancel",
    "yio_channel_tls_credentials_allow",
    "yio_channel_tls_credentials_deny",
    "yio_channel_websock_new_server",
    "yio_channel_websock_handshake_start",
    "yio_channel_websock_handshake_pending",
    "yio_channel_websock_handshake_reply",
    "yio_channel_websock_handshake_fail",
    "yio_channel_websock_handshake_complete",
    "yio_channel_websock_http_greeting",
    "yio_channel_websock_http_request",
    "yio_channel_websock_header_partial_decode",
    "yio_channel_websock_header_full_decode",
    "yio_channel_websock_payload_decode",
    "yio_channel_websock_encode",
    "yio_channel_websock_close",
    "yio_channel_command_new_pid",
    "yio_channel_command_new_spawn",
    "yio_channel_command_abort",
    "yio_channel_command_wait",
};

// Ids 275 to 347. The block list has nbd_ names too, and the tests look an event up by name alone,
// without its group, so a name must not occur in both lists.
static const char *const nbd_events[] = {
    "nbd_send_option_request",
    "nbd_receive_option_reply",
    "nbd_server_error_msg",
    "nbd_reply_err_ignored",
    "nbd_receive_list",
    "nbd_opt_info_go_start",
    "nbd_opt_info_go_success",
    "nbd_opt_info_unknown",
    "nbd_opt_info_block_size",
    "nbd_receive_query_exports_start",
    "nbd_receive_query_exports_success",
    "nbd_receive_starttls_new_client",
    "nbd_receive_starttls_tls_handshake",
    "nbd_opt_meta_request",
    "nbd_opt_meta_reply",
    "nbd_start_negotiate",
    "nbd_receive_negotiate_magic",
    "nbd_receive_negotiate_server_flags",
    "nbd_receive_negotiate_name",
    "nbd_receive_negotiate_size_flags",
    "nbd_init_set_socket",
    "nbd_init_set_block_size",
    "nbd_init_set_size",
    "nbd_init_trailing_bytes",
    "nbd_init_set_readonly",
    "nbd_init_finish",
    "nbd_client_loop",
    "nbd_client_loop_ret",
    "nbd_client_clear_queue",
    "nbd_client_clear_socket",
    "nbd_send_request",
    "nbd_receive_simple_reply",
    "nbd_receive_reply_chunk_header",
    "nbd_receive_wrong_header",
    "nbd_unknown_error",
    "nbd_negotiate_send_rep_len",
    "nbd_negotiate_send_rep_err",
    "nbd_negotiate_send_rep_list",
    "nbd_negotiate_handle_export_name",
    "nbd_negotiate_handle_export_name_request",
    "nbd_negotiate_send_info",
    "nbd_negotiate_handle_info_requests",
    "nbd_negotiate_handle_info_request",
    "nbd_negotiate_handle_info_block_size",
    "nbd_negotiate_handle_starttls",
    "nbd_negotiate_handle_starttls_handshake",
    "nbd_negotiate_meta_context",
    "nbd_negotiate_meta_query_skip",
    "nbd_negotiate_meta_query_parse",
    "nbd_negotiate_meta_query_reply",
    "nbd_negotiate_options_flags",
    "nbd_negotiate_options_check_magic",
    "nbd_negotiate_options_check_option",
    "nbd_negotiate_begin",
    "nbd_negotiate_new_style_size_flags",
    "nbd_negotiate_success",
    "nbd_receive_request",
    "nbd_blk_aio_attached",
    "nbd_blk_aio_detach",
    "nbd_co_send_simple_reply",
    "nbd_co_send_chunk_done",
    "nbd_co_send_chunk_read",
    "nbd_co_send_chunk_read_hole",
    "nbd_co_send_extents",
    "nbd_co_send_chunk_error",
    "nbd_co_receive_block_status_payload_compliance",
    "nbd_co_receive_request_decode_type",
    "nbd_co_receive_request_payload_received",
    "nbd_co_receive_ext_payload_compliance",
    "nbd_co_receive_align_compliance",
    "nbd_trip",
    "nbd_handshake_timer_cb",
    "nbd_connect_thread_sleep",
};

// Ids 348 and 349.
static const char *const scsi_events[] = {
    "pr_manager_execute",
    "pr_manager_run",
};

// Ids 350 to 379. The rows hold four names, the last one two: 7 * 4 + 2 = 30 events.
static const char *const yapi_events[] = {
    "visit_free",          "visit_complete",        "visit_start_struct",  "visit_check_struct",
    "visit_end_struct",    "visit_start_list",      "visit_next_list",     "visit_check_list",
    "visit_end_list",      "visit_start_alternate", "visit_end_alternate", "visit_optional",
    "visit_policy_reject", "visit_policy_skip",     "visit_type_enum",     "visit_type_int",
    "visit_type_uint8",    "visit_type_uint16",     "visit_type_uint32",   "visit_type_uint64",
    "visit_type_int8",     "visit_type_int16",      "visit_type_int32",    "visit_type_int64",
    "visit_type_size",     "visit_type_bool",       "visit_type_str",      "visit_type_number",
    "visit_type_any",      "visit_type_null",
};

// Ids 380 to 455, the end of the numbering. The end of this list is the one place where a new
// event leaves the ids of all the others as they are.
static const char *const util_events[] = {
    "run_poll_handlers_begin",
    "run_poll_handlers_end",
    "poll_shrink",
    "poll_grow",
    "poll_add",
    "poll_remove",
    "aio_co_schedule",
    "aio_co_schedule_bh_cb",
    "reentrant_aio",
    "thread_pool_submit_aio",
    "thread_pool_complete_aio",
    "thread_pool_cancel_aio",
    "buffer_resize",
    "buffer_move_empty",
    "buffer_move",
    "buffer_free",
    "yova_file_monitor_add_watch",
    "yova_file_monitor_remove_watch",
    "yova_file_monitor_new",
    "yova_file_monitor_enable_watch",
    "yova_file_monitor_disable_watch",
    "yova_file_monitor_event",
    "yova_file_monitor_dispatch",
    "yova_aio_coroutine_enter",
    "yova_coroutine_yield",
    "yova_coroutine_terminate",
    "yova_co_mutex_lock_uncontended",
    "yova_co_mutex_lock_entry",
    "yova_co_mutex_lock_return",
    "yova_co_mutex_unlock_entry",
    "yova_co_mutex_unlock_return",
    "yova_memalign",
    "yova_anon_ram_alloc",
    "yova_vfree",
    "yova_anon_ram_free",
    "win32_map_alloc",
    "win32_map_free",
    "hbitmap_iter_skip_words",
    "hbitmap_reset",
    "hbitmap_set",
    "lockcnt_fast_path_attempt",
    "lockcnt_fast_path_success",
    "lockcnt_unlock_attempt",
    "lockcnt_unlock_success",
    "lockcnt_futex_wait_prepare",
    "lockcnt_futex_wait",
    "lockcnt_futex_wait_resume",
    "lockcnt_futex_wake",
    "socket_listen",
    "yova_mutex_lock",
    "yova_mutex_locked",
    "yova_mutex_unlock",
    "yova_vfio_dma_reset_temporary",
    "yova_vfio_ram_block_added",
    "yova_vfio_ram_block_removed",
    "yova_vfio_dump_mapping",
    "yova_vfio_find_mapping",
    "yova_vfio_new_mapping",
    "yova_vfio_do_mapping",
    "yova_vfio_dma_map",
    "yova_vfio_dma_mapped",
    "yova_vfio_dma_unmap",
    "yova_vfio_pci_read_config",
    "yova_vfio_pci_write_config",
    "yova_vfio_region_info",
    "yova_vfio_pci_map_bar",
    "uffd_detect_open_mode",
    "uffd_query_features_nosys",
    "uffd_query_features_api_failed",
    "uffd_create_fd_nosys",
    "uffd_create_fd_api_failed",
    "uffd_create_fd_api_noioctl",
    "uffd_register_memory_failed",
    "uffd_unregister_memory_failed",
    "module_load_module",
    "module_lookup_object_type",
};
/* In registration order. */
static const struct {
    // Used in failure messages only. The row's index, not this name, picks the registered group to
    // compare with.
    const char *group;
    // Points at one of the static arrays above. They have no NULL at their end, so a walk over
    // them needs count.
    const char *const *events;
    // G_N_ELEMENTS takes this from the array itself, so a list can grow without a second figure to
    // correct in its row. It needs the array's own name: applied to a pointer such as events it
    // would give a wrong length.
    size_t count;
} groups[] = {
    {"root", root_events, G_N_ELEMENTS(root_events)},
    {"crypto", crypto_events, G_N_ELEMENTS(crypto_events)},
    {"yom", yom_events, G_N_ELEMENTS(yom_events)},
    {"authz", authz_events, G_N_ELEMENTS(authz_events)},
    {"block", block_events, G_N_ELEMENTS(block_events)},
    {"io", io_events, G_N_ELEMENTS(io_events)},
    {"nbd", nbd_events, G_N_ELEMENTS(nbd_events)},
    {"scsi", scsi_events, G_N_ELEMENTS(scsi_events)},
    {"yapi", yapi_events, G_N_ELEMENTS(yapi_events)},
    {"util", util_events, G_N_ELEMENTS(util_events)},
};

// The registry, the dynamic state of its events and trace_events_enabled_count belong to the
// process, not to the fixture, and outlive a test. A test that switches events on therefore has to
// switch them off before it ends.
class TraceEventList : public ::testing::Test {
protected:
    // GoogleTest calls this before each test, so in one process it runs again for the later ones.
    // The checks on order and ids must hold after a repeated call as well as after the first.
    void SetUp() override { module_call_init(MODULE_INIT_TRACE_GROUP); }

    // Reads one group back from the registry as names, in the order the iterator gives them. The
    // group is chosen by its place in the registration order, so groups[] must have its rows in
    // that order: index 4 has to be block.
    static std::vector<std::string> registered(size_t group)
    {
        std::vector<std::string> v;
        TraceEventIter iter;
        TraceEvent *ev;

        trace_event_iter_init_group(&iter, group);
        // NULL marks the end of the group, so a group without events gives an empty vector.
        while ((ev = trace_event_iter_next(&iter)) != NULL) {
            // The copy into a std::string makes the later comparison one of text; two const char
            // pointers would be compared by address.
            v.push_back(trace_event_get_name(ev));
        }
        return v;
    }
};

// Comparing index by index catches a move or a rename, which leaves the size of a group unchanged,
// as well as an addition or a removal. A new group needs a list, a row at its place in groups[]
// and a higher total.
TEST_F(TraceEventList, every_group_holds_its_events_in_their_fixed_order)
{
    size_t total = 0;

    for (size_t g = 0; g < G_N_ELEMENTS(groups); g++) {
        std::vector<std::string> got = registered(g);
        // Built from a pointer to the first name and one just past the last.
        std::vector<std::string> want(groups[g].events, groups[g].events + groups[g].count);

        // An EXPECT, so that a wrong size does not stop the test before the loop below has named
        // the place. If only the last event of a group is missing, the loop finds no difference
        // and this line alone reports it.
        EXPECT_EQ(got.size(), want.size()) << "group " << groups[g].group;
        /* The first difference says more than two long lists. */
        for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
            // Suppose poll_grow were no longer registered: util would give 75 names for 76, and at
            // index 3 the message would read "poll_add where poll_grow belongs". The index counts
            // from the start of the group and is not the event's id.
            if (got[i] != want[i]) {
                ADD_FAILURE() << "group " << groups[g].group << " event " << i << ": " << got[i]
                              << " where " << want[i] << " belongs";
                // One event too many or too few puts the names behind it out of step, so further
                // reports would only repeat the first. This leaves the inner loop alone; the
                // remaining groups are still compared.
                break;
            }
        }
        // Adds the length of the list kept here, not of the registered group, so the total below
        // checks the lists themselves.
        total += want.size();
    }
    // 12 + 17 + 2 + 7 + 178 + 59 + 73 + 2 + 30 + 76 = 456. The figure is written out by hand so
    // that a list and the registry cannot change together unnoticed; adding an event means raising
    // it too.
    EXPECT_EQ(total, 456u);
}

TEST_F(TraceEventList, ids_count_up_from_zero_through_the_groups)
{
    // Declared outside both loops and never reset, so it carries on from one group to the next:
    // root ends with 11 and crypto starts with 12.
    uint32_t id = 0;

    for (const auto &g : groups) {
        for (size_t i = 0; i < g.count; i++, id++) {
            // The lookup goes by name and not through the group iterator, so this checks a second
            // way into the registry against the same lists.
            TraceEvent *ev = trace_event_name(g.events[i]);
            // An ASSERT, because the calls below need an event. A name that is not found ends the
            // test here, with the name in the message.
            ASSERT_NE(ev, nullptr) << g.events[i];
            EXPECT_EQ(trace_event_get_id(ev), id) << g.events[i];
            EXPECT_TRUE(trace_event_get_state_static(ev)) << g.events[i];
            // No event may be on at this point. GoogleTest can run the tests in a shuffled order,
            // so this relies on the other tests having undone their switching.
            EXPECT_FALSE(trace_event_get_state_dynamic(ev)) << g.events[i];
        }
    }
}

// Goes through the text form of a log option, one item per event, and then checks the result in
// three places: the returned mask, the event's own state and the shared count.
TEST_F(TraceEventList, every_event_is_switched_on_by_a_log_item_without_warning)
{
    ScopedProgramName name("p");
    // The count is compared with this starting value and not with zero, so the test does not
    // depend on what was on before it.
    int32_t before = trace_events_enabled_count;
    size_t switched = 0;

    {
        // Standard error is captured for this inner block only, which covers the parsing of all
        // the items; the count is checked after the capture has gone out of scope.
        CapturedOutput err(STDERR_FILENO);
        for (const auto &g : groups) {
            for (size_t i = 0; i < g.count; i++) {
                std::string item = std::string("trace:") + g.events[i];
                // The mask must equal LOG_TRACE exactly, so an item such as "trace:poll_add" may
                // bring in no other log bit. Switching the event on is a side effect of the
                // parsing, and the next check looks for it.
                EXPECT_EQ(yova_str_to_log_mask(item.c_str()), LOG_TRACE) << item;
                EXPECT_TRUE(trace_event_get_state_dynamic(trace_event_name(g.events[i])))
                    << item;
                switched++;
            }
        }
        // Taken once after all the items, so a single warning about any of them fails the test.
        EXPECT_EQ(err.take(), "");
    }
    // With nothing on before, this expects 456. The cast keeps the sum signed, like the counter.
    EXPECT_EQ(trace_events_enabled_count, before + (int32_t)switched);

    // Puts the registry back for the tests that follow, which share it. The switching off goes
    // through the control call directly, not through log items.
    for (const auto &g : groups) {
        for (size_t i = 0; i < g.count; i++) {
            trace_event_set_state_dynamic(trace_event_name(g.events[i]), false);
        }
    }
    // Shows that switching off lowers the count by as much as switching on raised it, so the
    // counter does not drift.
    EXPECT_EQ(trace_events_enabled_count, before);
}

TEST_F(TraceEventList, an_event_without_arguments_prints_its_name)
{
    // An event of the util group whose trace function takes no arguments, so the expected text is
    // fixed and holds no values.
    TraceEvent *ev = trace_event_name("uffd_detect_open_mode");
    ASSERT_NE(ev, nullptr);
    yova_set_log(0); /* the log on standard error; it always takes traces */
    trace_event_set_state_dynamic(ev, true);

    // Starts only after the log has been set up and the event switched on, so the text holds what
    // the trace call prints and nothing from the preparation.
    CapturedOutput err(STDERR_FILENO);
    trace_uffd_detect_open_mode();
    std::string text = err.take();

    // Done before the comparison and after the text was taken, so the event is off again whatever
    // the comparison finds.
    trace_event_set_state_dynamic(ev, false);
    // The space before the newline belongs there: the line is made of the name with a space, the
    // event's format, which is empty here, and a newline.
    EXPECT_EQ(text, "uffd_detect_open_mode \n");
}

} // namespace event_list_test
