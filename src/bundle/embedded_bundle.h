#pragma once
// The bundle of the application's pages, packed from pages/ at build time.
// Defined by the generated library qm_bundle_data: link it to use this.

#include "bundle/asset_bundle.h"

namespace qm::bundle {

const AssetBundle& embedded_bundle();

}  // namespace qm::bundle
