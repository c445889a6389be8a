#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <string>

namespace {

// The library linked in is the version scripts/librdkafka/VERSION pins, and its header agrees
// with it: a system librdkafka picked up by mistake fails here rather than in behaviour.
TEST(KafkaLibraryVersionTest, IsThePinnedOne) {
  EXPECT_EQ(std::string(rd_kafka_version_str()), STELVAR_RDKAFKA_VERSION);
  EXPECT_EQ(rd_kafka_version(), RD_KAFKA_VERSION);
  // 0xMMmmrrxx: the final release (xx = 0xff), not a pre-release build.
  EXPECT_EQ(rd_kafka_version() & 0xff, 0xff);
}

}  // namespace
