/*
 * Builds errors, links them into chains of causes and searches those chains by identity. A cause
 * is copied through its virtual Clone(), so a chain owns its links and does not depend on the
 * lifetime of the caught error.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace pelorin::base {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, const Error& cause) : text_(std::move(text)), cause_(cause.Clone()) {}

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  // Copies of the sentinel share this allocation and so still match it; the character itself is
  // never read.
  e.id_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::WithIdentity(std::string text, const Error& sentinel) {
  Error e(std::move(text));
  e.id_ = sentinel.id_;
  return e;
}

std::shared_ptr<const Error> Error::Clone() const { return std::make_shared<const Error>(*this); }

bool Is(const Error& err, const Error& target) {
  // Only err's chain is walked; causes held by target are not considered.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

Error Wrap(const std::string& context, const Error& cause) { return Error(context + ": " + cause.Text(), cause); }

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

Error ErrnoError(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The cast matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  switch (errnum) {
    case ENOENT:
      return Error::WithIdentity(text, ErrNotExist);
    case EEXIST:
    // A folder that is not empty also counts as existing.
    case ENOTEMPTY:
      return Error::WithIdentity(text, ErrExist);
    case EACCES:
    case EPERM:
      return Error::WithIdentity(text, ErrPermission);
    default:
      return Error(text);
  }
}

PathError::PathError(std::string op, std::string path, const Error& cause)
    : op_(std::move(op)), path_(std::move(path)) {
  // The parameters were moved from above, so the text is built from the members.
  SetText(op_ + " " + path_ + ": " + cause.Text());
  // A PathError has no identity of its own: for ENOENT, Is finds ErrNotExist one step down, in
  // this cause.
  SetCause(cause);
}

PathError::PathError(std::string op, std::string path, int errnum)
    : PathError(std::move(op), std::move(path), ErrnoError(errnum)) {}

std::shared_ptr<const Error> PathError::Clone() const { return std::make_shared<const PathError>(*this); }

}  // namespace pelorin::base
