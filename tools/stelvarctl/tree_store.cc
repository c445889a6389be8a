#include "tools/stelvarctl/tree_store.h"

#include <string>

#include "src/base/error.h"
#include "src/config/czk.h"
#include "src/crypt/service_key.h"
#include "tools/stelvarctl/output.h"

namespace stelvar::ctl {

Error FitsANode(std::string_view name, std::string_view value) {
  if (value.size() <= kMaxNodeValue) return {};
  return base::Text("the value of " + Text(name) + " is " + std::to_string(value.size()) +
                    " bytes; a configuration node holds at most " + std::to_string(kMaxNodeValue));
}

std::unique_ptr<store::sqlDb> OpenStore() {
  if (config::InitCZK() || crypt::InitVESKKeys()) return nullptr;
  auto db = std::make_unique<store::sqlDb>(store::DefaultSources());
  if (db->Init()) return nullptr;
  return db;
}

}  // namespace stelvar::ctl
