#include "src/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace stelvar::metrics {
namespace {

using ::testing::HasSubstr;

// The value of the sample whose line starts with `series` followed by a space, or -1.
double Sample(const std::string& page, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const size_t at = page.find(key);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + key.size()));
}

TEST(MetricsTest, PageShowsWhatWasCounted) {
  const Metrics& m = Get();
  // The registry is the process's: compare with the values before.
  const std::string before = Page();
  const double consumed = Sample(before, "stelvar_records_consumed_total");
  const double jobs = Sample(before, "stelvar_records_stored_total{kind=\"job\"}");
  const double refused = Sample(before, "stelvar_records_rejected_total{reason=\"refused\"}");
  const double fileRows = Sample(before, "stelvar_rows_inserted_total{table=\"fileEventTable\"}");
  const double warnings = Sample(before, "stelvar_log_lines_total{level=\"warning\"}");
  ASSERT_GE(consumed, 0) << before;

  m.recordsConsumed.Add(3);
  m.recordsStored[3].Add();
  m.recordsRejected[static_cast<size_t>(Rejection::kRefused)].Add();
  m.rows[2].Add(5);
  m.logLines[3].Add();
  m.position.Set(42);
  m.highWatermark.Set(50);
  m.lag.Set(8);
  m.batchRecords.Observe(3);

  const std::string page = Page();
  EXPECT_EQ(Sample(page, "stelvar_records_consumed_total"), consumed + 3);
  EXPECT_EQ(Sample(page, "stelvar_records_stored_total{kind=\"job\"}"), jobs + 1);
  EXPECT_EQ(Sample(page, "stelvar_records_rejected_total{reason=\"refused\"}"), refused + 1);
  EXPECT_EQ(Sample(page, "stelvar_rows_inserted_total{table=\"fileEventTable\"}"), fileRows + 5);
  EXPECT_EQ(Sample(page, "stelvar_log_lines_total{level=\"warning\"}"), warnings + 1);
  EXPECT_EQ(Sample(page, "stelvar_consumer_position{partition=\"0\"}"), 42);
  EXPECT_EQ(Sample(page, "stelvar_partition_high_watermark{partition=\"0\"}"), 50);
  EXPECT_EQ(Sample(page, "stelvar_consumer_lag_records{partition=\"0\"}"), 8);
  EXPECT_GE(Sample(page, "stelvar_batch_records_bucket{le=\"4\"}"), 1);
  EXPECT_THAT(page, HasSubstr("# TYPE stelvar_transaction_duration_seconds histogram"));
  EXPECT_THAT(page, HasSubstr("# TYPE stelvar_records_consumed_total counter"));
}

TEST(MetricsTest, ProcessFiguresComeFromProc) {
  // A thread of our own must show in the count. (A sanitizer's run time starts a thread of its
  // own with the process's first one: that one comes and goes before the count.)
  std::thread([] {}).join();
  const ProcessFigures before = ReadProcessFigures();
  std::jthread extra([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const ProcessFigures f = ReadProcessFigures();
  EXPECT_EQ(f.threads, before.threads + 1);
  EXPECT_GT(f.residentBytes, 1 << 20);
  EXPECT_GE(f.openFds, 3);  // standard input, output and error
  EXPECT_GE(f.cpuSeconds, 0);
  // This test program started a moment ago.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(f.startTimeSeconds, now + 1);
  EXPECT_GT(f.startTimeSeconds, now - 600);

  // An opened file is one more descriptor.
  std::ifstream file("/proc/self/stat");
  EXPECT_EQ(ReadProcessFigures().openFds, f.openFds + 1);

  const std::string page = Page();
  for (const char* name : {"stelvar_process_resident_memory_bytes", "stelvar_process_open_fds",
                           "stelvar_process_threads", "stelvar_process_cpu_seconds_total",
                           "stelvar_process_start_time_seconds"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(Sample(page, name), 0);
  }
}

// promtool (Debian's prometheus package, installed by scripts/setup-deps) checks the format and
// the naming rules.
TEST(MetricsTest, PromtoolAcceptsThePage) {
  const std::string path = ::testing::TempDir() + "/metrics-page.txt";
  {
    std::ofstream out(path);
    out << Page();
  }
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace stelvar::metrics
