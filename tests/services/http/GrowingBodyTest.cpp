// A job's body followed while it arrives: the reader gets exactly the bytes of the generation it
// began with, learns of a fresh start and of a cancel at once (also while it waits), and reads
// the arrived body from the job's path; only an accepted arrival ends its wait well.

#include "http/GrowingBody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "BodyWriter.h"
#include "Platform.h"
#include "TestSupport.h"
#include "http/DownloadPool.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

using Writer = test::BodyWriter;

std::string ReadAll(GrowingBody& body, std::uint64_t generation, std::int64_t offset,
                    std::size_t count) {
  std::string bytes(count, '\0');
  bytes.resize(body.Read(generation, offset, bytes.data(), count));
  return bytes;
}

TEST(GrowingBody, TheReaderGetsItsGenerationsBytesAndTheArrivedBody) {
  test::TempDir dir;
  const std::string path = dir.file("a.lzma");
  GrowingBody body(path);
  Writer writer(body, path);
  writer.StartOver();
  const std::uint64_t first = body.Generation();
  writer.Write("spoilt");
  EXPECT_EQ(ReadAll(body, first, 0, 4), "spoi");

  // A fresh start: the old generation is gone for its reader, also for one that waits.
  auto waiting = std::async(std::launch::async, [&] { return ReadAll(body, first, 4, 10); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "waits for 10 bytes";
  writer.StartOver();
  EXPECT_THROW(waiting.get(), GrowingBody::StartedOver);
  const std::uint64_t second = body.Generation();
  EXPECT_NE(second, first);

  // A read waits until all it asked for is there, or the body arrived.
  auto reading = std::async(std::launch::async, [&] { return ReadAll(body, second, 0, 8); });
  writer.Write("fresh");
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  writer.Write(" body");
  EXPECT_EQ(reading.get(), "fresh bo");
  auto rest = std::async(std::launch::async, [&] { return ReadAll(body, second, 8, 100); });
  EXPECT_EQ(rest.wait_for(50ms), std::future_status::timeout);
  writer.Arrive();
  EXPECT_EQ(rest.get(), "dy") << "read from the job's path once arrived";
  EXPECT_FALSE(std::filesystem::exists(PartialPath(path)));
  EXPECT_EQ(ReadAll(body, second, 10, 100), "") << "the end of the arrived body";
  EXPECT_EQ(body.Size(), 10);
  EXPECT_EQ(body.ReadBeforeArrival(), 8) << "the last read before the arrival ended there";

  auto accepted = std::async(std::launch::async, [&] { body.AwaitAccepted(second); });
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout) << "arrived, not accepted yet";
  body.Accept();
  accepted.get();
  body.Cancel();
  EXPECT_NO_THROW(body.AwaitAccepted(second)) << "a cancel after the acceptance counts for nothing";
  EXPECT_THROW(body.AwaitAccepted(first), GrowingBody::StartedOver);
}

TEST(GrowingBody, ACancelEndsEveryWaitAndNoFileIsOpenedAfterIt) {
  test::TempDir dir;
  const std::string path = dir.file("a.lzma");
  GrowingBody body(path);
  Writer writer(body, path);
  writer.StartOver();
  const std::uint64_t generation = body.Generation();
  writer.Write("part");
  auto reading = std::async(std::launch::async, [&] { return ReadAll(body, generation, 0, 8); });
  auto awaiting = std::async(std::launch::async, [&] { body.AwaitAccepted(generation); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);

  body.Cancel();

  EXPECT_THROW(reading.get(), GrowingBody::Cancelled);
  EXPECT_THROW(awaiting.get(), GrowingBody::Cancelled);
  writer.Write(" and more");
  writer.Arrive();
  body.Accept();
  EXPECT_THROW(ReadAll(body, generation, 0, 4), GrowingBody::Cancelled)
      << "an acceptance after the cancel counts for nothing";
  EXPECT_THROW(body.AwaitAccepted(generation), GrowingBody::Cancelled);
}

// The pool's moves of the files wait for a read under way: on Windows an open handle would make
// them fail.
TEST(GrowingBody, TheFilesAreMovedOnlyBetweenReads) {
  test::TempDir dir;
  const std::string path = dir.file("a.lzma");
  GrowingBody body(path);
  Writer writer(body, path);
  writer.StartOver();
  const std::string piece = test::Bytes(1 << 16, 1);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t generation = body.Generation();
    std::int64_t offset = 0;
    while (!done) {
      try {
        offset += static_cast<std::int64_t>(ReadAll(body, generation, offset, 4096).size());
      } catch (const GrowingBody::StartedOver&) {
        generation = body.Generation();
        offset = 0;
      } catch (const GrowingBody::Cancelled&) {
        return;
      }
    }
  });
  for (int round = 0; round < 50; ++round) {
    writer.Write(piece);
    writer.StartOver();  // removes and makes the partial while the reader goes on reading
  }
  writer.Write(piece);
  writer.Arrive();
  done = true;
  body.Cancel();
  reader.join();
  EXPECT_EQ(test::ReadFile(path), piece);
}

}  // namespace
}  // namespace kestrune
