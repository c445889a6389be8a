// The heap a decode takes, against the size of the record, for the records that blow up a
// decoder that keeps a structure per token or per element. Every allocation of this test
// binary is counted: operator new and delete are replaced below.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "src/events/decode.h"

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void Count(void* p) {
  const size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
// GCC sees a pointer from operator new handed to free; here operator new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace stelvar::events {
namespace {

// `unit` repeated to about 1 MiB inside `head` … `tail`.
std::string Fill(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  while (s.size() < (1 << 20)) s += unit;
  return s + tail;
}

TEST(DecodeMemory, StaysASmallMultipleOfTheRecord) {
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"empty chunk references", Fill(R"({"file_id":"f","chunkids":[{})", ",{}", "]}")},
      {"null chunk references", Fill(R"({"file_id":"f","chunkids":[null)", ",null", "]}")},
      {"short chunk ids",
       Fill(R"({"file_id":"f","chunkids":[{"chunkid":"a"})", R"(,{"chunkid":"a"})", "]}")},
      {"references of the wrong type", Fill(R"({"file_id":"f","chunkids":[1)", ",1", "]}")},
      {"a syntax error at the end", Fill(R"({"file_id":"f","chunkids":[{})", ",{}", "]")},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']')},
      {"unknown keys", Fill(R"({"chunkid":"c")", R"(,"x":[1,{"y":null}])", "}")},
      {"a long escaped string", Fill(R"({"chunkid":"c","agentname":")", R"(\u00e9\n)", R"("})")},
      {"repeated known keys", Fill(R"({"chunkid":"c")", R"(,"agentname":"abcdefgh")", "}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = live.load();
    peak.store(before);
    {
      const DecodeResult r = Decode(c.record);
      (void)r;
    }
    const size_t used = peak.load() - before;
    // The decoded strings may hold up to the record's own bytes again, in a few allocations.
    EXPECT_LE(used, 3 * c.record.size()) << used << " bytes for a record of " << c.record.size();
    RecordProperty(c.name, std::to_string(used));
    std::printf("%-32s record %8zu B, peak heap %9zu B (%.2fx)\n", c.name, c.record.size(), used,
                double(used) / double(c.record.size()));
  }
}

}  // namespace
}  // namespace stelvar::events
