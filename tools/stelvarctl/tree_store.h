#pragma once

// The service's configuration tree and reporting store as stelvarctl reaches them: with the
// service's own settings and code.

#include <cstddef>
#include <memory>
#include <string_view>

#include "src/base/error.h"
#include "src/store/db.h"

namespace stelvar::ctl {

// The largest value written to a tree node. ZooKeeper refuses a request larger than its
// jute.maxbuffer (1 MiB less one byte unless the ensemble is configured otherwise) and drops the
// connection; the node's path and the request's framing take the rest.
inline constexpr std::size_t kMaxNodeValue = 1000000;

// Whether `value` fits a tree node; the refusal names `name` and the sizes, never the value.
Error FitsANode(std::string_view name, std::string_view value);

// Opens the tree, unwraps the service key and initialises the store as the service does at
// start, for the commands that read or write the position. Null when a step failed (check
// tells which); else the caller shuts the store down.
std::unique_ptr<store::sqlDb> OpenStore();

}  // namespace stelvar::ctl
