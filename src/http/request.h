#pragma once

// The reading of an HTTP/1.1 request head, apart from sockets: server.cc feeds it the bytes a
// client has sent. Internal to src/http.
//
// The reading is strict, so that no two readers of the same bytes (a proxy in front and this
// server) can disagree on where a request ends: anything the grammar does not allow, or allows
// only with two meanings, is refused with a status and the connection closed after it.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvar::http {

struct Request {
  std::string method;
  std::string target;                         // as sent, e.g. "/a/b?x=1"
  std::string path;                           // the target's path, percent escapes decoded
  std::map<std::string, std::string> params;  // the query's decoded name=value pairs
  // Header lines in order, values without their surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  size_t contentLength = 0;
  bool keepAlive = true;         // false when the client asked to close, or spoke HTTP/1.0
  bool expectsContinue = false;  // "Expect: 100-continue"
  std::string body;
};

// Finds where the head of the request at the start of a growing buffer ends, looking at each
// byte once however the bytes arrive.
class HeadScan {
 public:
  // The offset just past the head's blank line in `in` (which holds what earlier calls saw, and
  // more), or 0 while that line has not arrived. Empty lines before a request line are part of
  // its head.
  size_t Feed(std::string_view in);

 private:
  size_t lineStart_ = 0;  // where the line not yet ended begins
  bool started_ = false;  // a non-empty line was seen
};

struct [[nodiscard]] HeadResult {
  Request request;
  int refusal = 0;  // a status (400, 411, 413, 505) when the head is refused; 0 when accepted
};

// Reads a complete head (what HeadScan measured, blank line included). A body longer than
// `maxBody` is refused with 413 before any of it is read; a body sent with Transfer-Encoding
// is refused with 411 (neither server takes a body it cannot size in advance).
HeadResult ParseHead(std::string_view head, size_t maxBody);

// The reason phrase of a status this server sends.
std::string_view ReasonPhrase(int status);

}  // namespace stelvar::http
