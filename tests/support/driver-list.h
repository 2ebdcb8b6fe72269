/*
 * Sets every driver on the block driver list aside for a scope, so that
 * tests of probing and of opening by name see only the drivers they
 * register themselves, whatever earlier tests of the program registered
 * (the linked drivers, once some test ran the driver init list). At the
 * scope's end the drivers set aside go back behind those registered
 * meanwhile, in their old order.
 *
 *     class FormatProbe : public BlockGraphTest {
 *         DriversSetAside others_;   // before anything the fixture registers
 *     };
 */
#ifndef TESTS_SUPPORT_DRIVER_LIST_H
#define TESTS_SUPPORT_DRIVER_LIST_H

#include <vector>

#include "block/graph/block-internal.h"

class DriversSetAside {
public:
    DriversSetAside() { aside_ = take_all(); }
    ~DriversSetAside()
    {
        std::vector<BlockDriver *> list = take_all();
        list.insert(list.end(), aside_.begin(), aside_.end());
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            YLIST_INSERT_HEAD(&bdrv_drivers, *it, list);
        }
    }
    DriversSetAside(const DriversSetAside &) = delete;
    DriversSetAside &operator=(const DriversSetAside &) = delete;

private:
    /* Empties the list; its drivers head first. */
    static std::vector<BlockDriver *> take_all(void)
    {
        std::vector<BlockDriver *> drivers;
        while (BlockDriver *drv = YLIST_FIRST(&bdrv_drivers)) {
            YLIST_REMOVE(drv, list);
            drv->list.le_prev = nullptr;
            drivers.push_back(drv);
        }
        return drivers;
    }

    std::vector<BlockDriver *> aside_;
};

#endif
