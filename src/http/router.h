// The request router: patterns "[METHOD ]/path" with {name} and {name...}
// wildcards, {$} for an exact trailing slash, and a trailing "/" matching
// the whole subtree.
//
// A request goes to the most specific pattern that matches its method and
// path: a pattern is more specific than another when it matches a strict
// subset of its requests (a literal segment beats {name}, a method beats
// none, GET also answers HEAD). Two patterns that match some request alike
// without one being more specific conflict: Handle refuses the second.
// Matching works on the escaped path split at "/", each segment unescaped,
// so "%2F" never splits a segment. A path that is not clean is redirected
// (301) to its cleaned form with the query kept; "/tree" is redirected to
// "/tree/" when only the latter is registered. No match: 404
// "404 page not found".
//
// Registration happens before serving; Serve may then run on any number of
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace pelorin::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Throws base::Error for a malformed pattern or one that conflicts with
  // an earlier one (the message names both).
  void Handle(std::string_view pattern, Handler h);
  void Serve(Reply& w, Request& r) const;
  // A handler that calls Serve; the router must outlive it.
  Handler AsHandler() const;

  // The pattern text that would serve a request ("" for none), and whether
  // it would be a redirect; for tests and logs.
  std::string Match(std::string_view method, std::string_view rawPath) const;

 private:
  struct Pattern;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

}  // namespace pelorin::http
