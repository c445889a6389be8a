#include "src/crypt/openssl_util.h"

#include <openssl/err.h>

namespace stelvar::crypt::internal {

base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::Platform("openssl", static_cast<long long>(code), std::move(text));
}

}  // namespace stelvar::crypt::internal
