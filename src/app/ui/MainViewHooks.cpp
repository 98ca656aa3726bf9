#include "app/ui/MainViewHooks.h"

#include "OVLSDK/Orvanelle.h"

namespace orv {

void MainViewHooks::reloadDevices() { Orvanelle::reloadDevices(); }

}  // namespace orv
