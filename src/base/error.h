// The one error type of the program.
//
// An Error holds a text, an optional wrapped cause and an optional fixed
// identity. Operations report failure by throwing an Error (or a subclass);
// callers that add context catch it and throw a wrapping Error, which keeps
// the identity of everything it wraps, so Is(err, ErrX) still sees ErrX.
// Fixed error values ("camera not connected") are made once with Sentinel
// and compared by identity, never by text.
//
// Decoders that meet damaged input deep inside their loops throw Fault, which
// guard() (base/guard.h) turns into the caller's wording.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace pelorin::base {

class Error : public std::exception {
 public:
  // An error with a text and no identity of its own.
  explicit Error(std::string text);
  // An error whose text already includes the cause's (as "%w" writes it);
  // the cause stays reachable for Is and As.
  Error(std::string text, const Error& cause);
  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() override = default;

  // A fixed error value with a fresh identity. Keep it in a static and
  // compare with Is.
  static Error Sentinel(std::string text);
  // An error with its own text but the identity of an existing sentinel
  // (an errno error "no such file or directory" that Is ErrNotExist).
  static Error WithIdentity(std::string text, const Error& sentinel);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const noexcept { return text_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const noexcept { return cause_.get(); }
  // True when both carry the same fixed identity.
  bool SameIdentity(const Error& other) const noexcept { return id_ != nullptr && id_ == other.id_; }

  // A heap copy that keeps the dynamic type; subclasses override it so that a
  // wrapped PathError is still a PathError.
  virtual std::shared_ptr<const Error> Clone() const;

 protected:
  Error() = default;
  void SetText(std::string text) { text_ = std::move(text); }
  void SetCause(const Error& cause) { cause_ = cause.Clone(); }
  void SetIdentityOf(const Error& other) { id_ = other.id_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  // The address of this allocation is the identity; null for plain errors.
  std::shared_ptr<const char> id_;
};

// Is reports whether err or anything it wraps has target's identity.
bool Is(const Error& err, const Error& target);

// As finds the first error in the chain of dynamic type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// Wrap makes "context: cause" keeping the cause reachable.
Error Wrap(const std::string& context, const Error& cause);

// Well-known identities of file-system errors, as Go's fs package has them.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"
// Returned by readers at the end of their input.
extern const Error ErrEOF;         // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

// ErrnoError is the error of a system call's errno: its text is the system's
// message with a lower-case first letter ("no such file or directory"), and
// ENOENT, EEXIST, EACCES and EPERM carry the identities above.
Error ErrnoError(int errnum);

// PathError reads like Go's: "open /x: no such file or directory".
class PathError : public Error {
 public:
  PathError(std::string op, std::string path, const Error& cause);
  PathError(std::string op, std::string path, int errnum);
  const std::string& Op() const noexcept { return op_; }
  const std::string& Path() const noexcept { return path_; }
  std::shared_ptr<const Error> Clone() const override;

 private:
  std::string op_;
  std::string path_;
};

// Fault is thrown by decoders for damaged input found deep in a loop; it is
// never meant to leave a package: guard() turns it into an Error.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Result holds a value or an Error. It is only for places that keep an error
// as a value (a loader that remembers its first failure, a job's error text);
// operations themselves throw.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}          // NOLINT(google-explicit-constructor)
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // The value; throws the held error when there is none.
  T& value() & {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(std::move(v_));
  }
  // The error; only valid when !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Capture runs fn and keeps its value or the Error it throws.
template <class F>
auto Capture(F&& fn) -> Result<decltype(fn())> {
  try {
    return std::forward<F>(fn)();
  } catch (const Error& e) {
    return Error(e);
  }
}

}  // namespace pelorin::base
