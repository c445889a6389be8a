/*
 * Builds the concrete errors behind the shared `Error` handle and answers questions about them.
 * The makers wrap an immutable object in a shared pointer, and the query functions cast it back,
 * giving an empty or zero answer when the kind differs.
 */
#include "src/base/error.h"

#include <cstring>

namespace stelvar::base {

std::string ErrorT::joinedCauses() const {
  std::string joined;
  for (const auto& cause : origErrs_) {
    if (cause) joined += cause.text();
  }
  return joined;
}

std::string ErrorT::Error() const {
  std::string joined = joinedCauses();
  std::string out = code_.String();
  out += ": ";
  out += message_;
  // Tests the joined text, not the number of causes: one cause with an empty text gives "ErrX:
  // msg" without a trailing comma.
  if (!joined.empty()) {
    out += ", ";
    out += joined;
  }
  return out;
}

base::Error New(ErrorCodeT code, std::string message, base::Error cause) {
  std::vector<base::Error> causes;
  // An empty handle is dropped here, so `origErrs()` has no entry for "no error".
  if (cause) causes.push_back(std::move(cause));
  return base::Error(
      std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(causes)));
}

base::Error Of(const ErrorKind& kind) {
  return base::Error(std::make_shared<const KindError>(kind));
}

bool Is(const base::Error& e, const ErrorKind& kind) {
  const auto* k = e.As<KindError>();
  // Compares addresses, so two kinds with equal texts stay distinct. `KindError` stores only a
  // pointer, which is why a kind needs static storage.
  return k != nullptr && &k->kind() == &kind;
}

base::Error Const(std::string text) {
  return base::Error(std::make_shared<const constError>(std::move(text)));
}

base::Error Text(std::string text) {
  return base::Error(std::make_shared<const TextError>(std::move(text)));
}

base::Error Platform(std::string library, long long number, std::string text) {
  return base::Error(
      std::make_shared<const PlatformError>(std::move(library), number, std::move(text)));
}

base::Error FromErrno(int err, std::string_view context) {
  char buf[256];
  // The GNU form may return a static string and leave `buf` untouched, so only `msg` is read.
  const char* msg = strerror_r(err, buf, sizeof buf);  // GNU variant
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += msg;
  return Platform("errno", err, std::move(text));
}

ErrorCodeT CodeOf(const base::Error& e) {
  // Looks at the outermost error only; the code of a nested cause is not searched for.
  if (const auto* coded = e.As<ErrorT>()) return coded->Code();
  return {};
}

long long PlatformNumber(const base::Error& e, std::string_view library) {
  const auto* p = e.As<PlatformError>();
  return (p && p->library() == library) ? p->number() : 0;
}

}  // namespace stelvar::base
