/*
 * The texts the VFIO layer reports, shared with its tests.
 */
#ifndef UTIL_ASYNC_VFIO_MESSAGES_H
#define UTIL_ASYNC_VFIO_MESSAGES_H

/* Printf-style texts handed to the error helpers, so the placeholders and the arguments at the
   place of use must change together: here one string, the container path. Texts without a
   placeholder go out as they stand, with the errno text added where the caller passes one. */
inline constexpr char VFIO_MSG_OPEN_CONTAINER[] = "Failed to open %s";
inline constexpr char VFIO_MSG_VERSION[] = "Invalid VFIO version";
inline constexpr char VFIO_MSG_NO_TYPE1[] = "VFIO IOMMU Type1 is not supported";
inline constexpr char VFIO_MSG_BAD_DEVICE[] = "Invalid PCI device address '%s'";
/* Not reported by itself: it is formatted first with the link and the errno text, and the result
   fills the %s of VFIO_MSG_GROUP_PATH. */
inline constexpr char VFIO_MSG_READ_LINK[] = "Could not read the link '%s': %s";
inline constexpr char VFIO_MSG_GROUP_PATH[] = "Failed to find iommu group sysfs path: %s";
inline constexpr char VFIO_MSG_GROUP_NUMBER[] = "Failed to find iommu group number";
inline constexpr char VFIO_MSG_OPEN_GROUP[] = "Failed to open VFIO group file: %s";
inline constexpr char VFIO_MSG_GROUP_STATUS[] = "Failed to get VFIO group status";
inline constexpr char VFIO_MSG_NOT_VIABLE[] = "VFIO group is not viable";
inline constexpr char VFIO_MSG_SET_CONTAINER[] = "Failed to add group to VFIO container";
inline constexpr char VFIO_MSG_SET_IOMMU[] = "Failed to set VFIO IOMMU type";
inline constexpr char VFIO_MSG_IOMMU_INFO[] = "Failed to get IOMMU info";
inline constexpr char VFIO_MSG_DEVICE_FD[] = "Failed to get device fd";
inline constexpr char VFIO_MSG_DEVICE_INFO[] = "Failed to get device info";
inline constexpr char VFIO_MSG_DEVICE_REGIONS[] = "Invalid device regions";
inline constexpr char VFIO_MSG_CONFIG_INFO[] = "Failed to get config region info";
inline constexpr char VFIO_MSG_BAR_INFO[] = "Failed to get BAR region info";
inline constexpr char VFIO_MSG_COMMAND_READ[] = "Failed to read the PCI command register";
inline constexpr char VFIO_MSG_COMMAND_WRITE[] = "Failed to write the PCI command register";
inline constexpr char VFIO_MSG_MAP_BAR[] = "Failed to map BAR region";
inline constexpr char VFIO_MSG_IRQ_INFO[] = "Failed to get device interrupt info";
inline constexpr char VFIO_MSG_IRQ_NO_EVENTFD[] = "Device interrupt doesn't support eventfd";
inline constexpr char VFIO_MSG_IRQ_SETUP[] = "Failed to setup device interrupt";
/* Raised before the usable ranges are looked at, when the distance between the two marks is too
   small; the next two mean that the distance was enough but no single range had room. */
inline constexpr char VFIO_MSG_WATER_MARK[] = "iova exhausted (water mark reached)";
inline constexpr char VFIO_MSG_NO_FIXED_IOVA[] = "fixed iova range not found";
inline constexpr char VFIO_MSG_NO_TEMP_IOVA[] = "temporary iova range not found";
inline constexpr char VFIO_MSG_MAP_DMA[] = "VFIO_MAP_DMA failed";
inline constexpr char VFIO_MSG_UNMAP_DMA[] = "VFIO_UNMAP_DMA failed: %s";
/* Ends in a colon and a space because it is a prefix: the text of the mapping error follows it. */
inline constexpr char VFIO_MSG_RAM_BLOCK_MAP[] = "yova_vfio_dma_map(%p, %zu) failed: ";

#endif
