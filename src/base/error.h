#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvar::base {

// The behaviour every error value shares: an immutable text.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string text() const = 0;
};

// A cheap, copyable, nullable handle to an immutable error. An empty handle means "no error".
// Every operation of the service returns one of these beside its results.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}

  explicit operator bool() const { return e_ != nullptr; }
  bool ok() const { return e_ == nullptr; }

  // The error's text; an empty handle gives "<nil>", the way the log prints an absent error.
  std::string text() const { return e_ ? e_->text() : std::string("<nil>"); }

  const ErrorBase* get() const { return e_.get(); }

  // The error as a concrete kind, or null when it is another kind (or none).
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(e_.get());
  }

 private:
  std::shared_ptr<const ErrorBase> e_;
};

// Names the kind of a coded failure, such as "ErrInternalError".
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  ErrorCodeT(std::string code) : code_(std::move(code)) {}  // NOLINT: codes are texts
  ErrorCodeT(const char* code) : code_(code) {}             // NOLINT

  const std::string& String() const { return code_; }

  friend bool operator==(const ErrorCodeT&, const ErrorCodeT&) = default;

 private:
  std::string code_;
};

// The coded error: a code, a fully formatted message and its causes in order.
class ErrorT final : public ErrorBase {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<base::Error> origErrs)
      : code_(std::move(code)), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

  const ErrorCodeT& Code() const { return code_; }
  // The text form: "code: message" or "code: message, causes" with the causes' texts joined
  // with nothing between them.
  std::string Error() const;
  const std::string& Message() const { return message_; }
  std::string String() const { return Error(); }

  const std::vector<base::Error>& origErrs() const { return origErrs_; }
  std::string text() const override { return Error(); }

 private:
  std::string joinedCauses() const;

  const ErrorCodeT code_;
  const std::string message_;
  const std::vector<base::Error> origErrs_;
};

// A constant text that is itself the error.
class constError final : public ErrorBase {
 public:
  explicit constError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  const std::string text_;
};

// A plain error that carries only a text.
class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  const std::string text_;
};

// An error of a platform library (ZooKeeper, SQL drivers, Kafka, OpenSSL, the file system),
// keeping the library's own number so that callers can test it instead of the text.
class PlatformError final : public ErrorBase {
 public:
  PlatformError(std::string library, long long number, std::string text)
      : library_(std::move(library)), number_(number), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  const std::string& library() const { return library_; }
  long long number() const { return number_; }

 private:
  const std::string library_;
  const long long number_;
  const std::string text_;
};

// A failure that callers must tell apart from others (a stop, a driver's missing feature): a
// constant of static storage, whose address is its identity. Errors made from it carry its text
// and are recognised by Is, never by comparing texts.
struct ErrorKind {
  std::string_view text;
};

// An error of a kind.
class KindError final : public ErrorBase {
 public:
  explicit KindError(const ErrorKind& kind) : kind_(&kind) {}
  std::string text() const override { return std::string(kind_->text); }
  const ErrorKind& kind() const { return *kind_; }

 private:
  const ErrorKind* const kind_;
};

// An error of `kind`.
base::Error Of(const ErrorKind& kind);
// Whether `e` is an error of `kind`.
bool Is(const base::Error& e, const ErrorKind& kind);

// A coded error with at most one cause; an empty cause gives an empty cause list.
base::Error New(ErrorCodeT code, std::string message, base::Error cause = {});

// A constant-text error.
base::Error Const(std::string text);
// A plain text error.
base::Error Text(std::string text);
// A platform error; `number` is the library's own code (errno, MySQL errno, Kafka code, ...).
base::Error Platform(std::string library, long long number, std::string text);
// A platform error from an errno value, with strerror's text.
base::Error FromErrno(int err, std::string_view context = {});

// The code of a coded error, or an empty code for other kinds (and none).
ErrorCodeT CodeOf(const base::Error& e);
// The library number of a platform error, or 0.
long long PlatformNumber(const base::Error& e, std::string_view library);

}  // namespace stelvar::base

namespace stelvar {
using base::Error;
}

// {} of an error prints its text, and "<nil>" for none.
template <>
struct fmt::formatter<stelvar::base::Error> : fmt::formatter<std::string> {
  auto format(const stelvar::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
template <>
struct fmt::formatter<stelvar::base::ErrorCodeT> : fmt::formatter<std::string> {
  auto format(const stelvar::base::ErrorCodeT& c, format_context& ctx) const {
    return fmt::formatter<std::string>::format(c.String(), ctx);
  }
};
