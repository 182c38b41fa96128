#include "oxel/core/thread.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "oxel/core/crash_dump.h"
#include "oxel/core/event_win.h"
#include "oxel/platform/process.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/crypto_thread_state.h"
#include "oxel/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace oxel::threading {
namespace {

TEST(EventWin, ReleasesWaitersOnceSetAndStaysSet) {
  Event_Win event;
  EXPECT_FALSE(event.IsSet());
  std::atomic<int> released{0};
  std::thread waiter1([&] { event.Wait(); ++released; });
  std::thread waiter2([&] { event.Wait(); ++released; });
  event.SetEvent();
  waiter1.join();
  waiter2.join();
  EXPECT_EQ(released, 2);
  event.Wait();  // manual reset: a later wait returns at once
  EXPECT_TRUE(event.IsSet());
}

TEST(Thread, NeverStartedThreadRunsItsBodyOnceWithTheTokenSetBeforeDestructionReturns) {
  std::atomic<int> runs{0};
  std::atomic<bool> saw_token{false};
  {
    Thread thread(
        [&](void*, const CancellationToken* token) {
          ++runs;
          saw_token = *token != 0;
        },
        nullptr);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(saw_token);
}

TEST(Thread, StartsOnceAndPassesItsContext) {
  testing::ScopedLogCapture capture;
  int context = 0;
  std::atomic<void*> seen{nullptr};
  Thread thread([&](void* c, const CancellationToken*) { seen = c; }, &context);
  EXPECT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  EXPECT_TRUE(capture->Contains("checks failed ['!can_start_.exchange(false)']"));
  thread.Join();
  EXPECT_EQ(seen, &context);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, RefusesToStartAfterJoin) {
  testing::ScopedLogCapture capture;
  std::atomic<int> runs{0};
  Thread thread([&](void*, const CancellationToken*) { ++runs; }, nullptr);
  thread.Join();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(thread.Start());
  EXPECT_EQ(runs, 1);
}

TEST(Thread, WithoutBodyEndsAtOnceAndRefusesToStart) {
  testing::ScopedLogCapture capture;
  Thread thread(ThreadBody{}, nullptr);
  EXPECT_FALSE(thread.Start());
  EXPECT_TRUE(capture->Contains("checks failed ['!thread_body_']"));
  thread.Join();
}

TEST(Thread, KnowsItsKernelIdFromConstructionOn) {
  std::atomic<int32_t> id_on_thread{0};
  Thread thread([&](void*, const CancellationToken*) { id_on_thread = platform::CurrentThreadId(); }, nullptr);
  const uint64_t id = thread.GetThreadId();
  EXPECT_NE(id, Thread::kUnknownThreadId);
  EXPECT_EQ(std::string(thread.GetThreadIdString()), std::to_string(id));
  ASSERT_TRUE(thread.Start());
  thread.Join();
  EXPECT_EQ(static_cast<uint64_t>(id_on_thread.load()), id);
  EXPECT_EQ(thread.GetThreadId(), id);
}

TEST(Thread, BodyStopsWhenTheOwnerCancels) {
  std::atomic<bool> looping{false};
  Thread thread(
      [&](void*, const CancellationToken* token) {
        looping = true;
        while (!*token) std::this_thread::yield();
      },
      nullptr);
  ASSERT_TRUE(thread.Start());
  while (!looping) std::this_thread::yield();
  thread.Cancel();
  thread.Join();
  EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, ConcurrentStartsLetExactlyOneThrough) {
  testing::ScopedLogCapture capture;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    Thread thread([&](void*, const CancellationToken*) { ++runs; }, nullptr);
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::thread a([&] { while (!go) {} wins += thread.Start(); });
    std::thread b([&] { while (!go) {} wins += thread.Start(); });
    go = true;
    a.join();
    b.join();
    thread.Join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(runs, 1);
  }
}

// The body may release its own Thread object: the thread must then touch nothing of it. ASan catches a
// write to the freed object after the body returns.
TEST(Thread, BodyMayDestroyItsOwnThreadObject) {
  struct Owner {
    std::unique_ptr<Thread> thread;
    std::atomic<bool> done{false};
  };
  auto owner = std::make_shared<Owner>();
  owner->thread = std::make_unique<Thread>(
      [](void* context, const CancellationToken*) {
        auto* o = static_cast<Owner*>(context);
        o->thread.reset();
        o->done = true;
      },
      owner.get());
  ASSERT_TRUE(owner->thread->Start());
  while (!owner->done) std::this_thread::yield();
  // Give the detached thread time to return from its body.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void CrashAThreadBody(const std::filesystem::path& folder) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // a core file would land in the crash folder
  core::GetCrashDumpSettings() = {folder.string(), "322.222.23749"};
  Thread thread([](void*, const CancellationToken*) { throw std::runtime_error("bad fill"); }, nullptr);
  thread.Start();
  thread.Join();
}

// A body that throws ends the process through the crash guard, leaving one dump in the crash folder.
TEST(ThreadDeathTest, ACrashInTheBodyLeavesOneDumpAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is a fresh run of this binary: it learns the parent's folder from the environment.
  constexpr char kFolderVariable[] = "OXEL_THREAD_CRASH_TEST_FOLDER";
  const char* inherited = std::getenv(kFolderVariable);
  std::unique_ptr<testing::TempDir> dir;
  std::filesystem::path folder;
  if (inherited) {
    folder = inherited;
  } else {
    dir = std::make_unique<testing::TempDir>();
    folder = dir->path() / "crashlog";
    ::setenv(kFolderVariable, folder.c_str(), 1);
  }
  EXPECT_EXIT(CrashAThreadBody(folder), ::testing::KilledBySignal(SIGABRT), "");
  ::unsetenv(kFolderVariable);
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) dumps.push_back(entry.path().filename());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(dumps[0].ends_with("_v322.222.23749.dmp")) << dumps[0];
  EXPECT_NE(testing::ReadFile((folder / dumps[0]).string()).find("bad fill"), std::string::npos);
}


// Draws from both random generators of the calling thread (the public one and the private one), which
// the crypto library makes at the thread's first draw.
void DrawFromBothGenerators() {
  unsigned char bytes[16];
  EXPECT_EQ(RAND_bytes(bytes, sizeof(bytes)), 1);
  EXPECT_EQ(RAND_priv_bytes(bytes, sizeof(bytes)), 1);
}

enum class Ending { kLeftToTheLibrary, kReleasedByTheBody, kThreadObject };

// One thread that draws and ends.
void DrawOnAThreadThatEnds(Ending ending) {
  switch (ending) {
    case Ending::kLeftToTheLibrary:
      std::thread([] {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();  // its loss is what the case shows, not a fault to report at exit
#endif
        DrawFromBothGenerators();
      }).join();
      return;
    case Ending::kReleasedByTheBody:
      std::thread([] {
        const ThreadCryptoStateRelease release;
        DrawFromBothGenerators();
      }).join();
      return;
    case Ending::kThreadObject: {
      Thread thread([](void*, const CancellationToken*) { DrawFromBothGenerators(); }, nullptr);
      thread.Start();
      thread.Join();
      return;
    }
  }
}

// In a fresh process, with the slots in the order that defeats the crypto library's own release:
// exits 0 when threads that draw and end leave the bytes the process holds grown as `grows` says.
[[noreturn]] void EndThreadsAndExit(Ending ending, bool grows) {
  constexpr int kWarmUp = 2;
  constexpr int kThreads = 20;
  // A thread's two generators hold some kilobytes; nothing else is kept per thread.
  constexpr long long kLostBytes = 512;
  if (!testing::InitialiseCryptoInTheLeakingSlotOrder()) std::exit(2);
  for (int i = 0; i < kWarmUp; ++i) DrawOnAThreadThatEnds(ending);
  const size_t before = testing::HeldHeapBytes();
  for (int i = 0; i < kThreads; ++i) DrawOnAThreadThatEnds(ending);
  const size_t after = testing::HeldHeapBytes();
  const long long per_thread = (static_cast<long long>(after) - static_cast<long long>(before)) / kThreads;
  std::fprintf(stderr, "held %zu bytes before %d threads, %zu after: %lld a thread\n", before, kThreads, after,
               per_thread);
  std::exit((per_thread >= kLostBytes) == grows ? 0 : 1);
}

// The crypto library's release at thread exit loses a thread's generators when their slots come before
// its own; a thread that releases its state itself, as every Thread does, loses nothing.
TEST(ThreadCryptoStateDeathTest, AThreadThatReleasesItsStateLosesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::NoMallocCachesForChildren exact_count;
  struct Case {
    const char* name;
    Ending ending;
    bool grows;
  };
  const Case cases[] = {
      {"left to the library", Ending::kLeftToTheLibrary, true},
      {"released by the body", Ending::kReleasedByTheBody, false},
      {"a Thread", Ending::kThreadObject, false},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(EndThreadsAndExit(c.ending, c.grows), ::testing::ExitedWithCode(0), "") << c.name;
  }
}
}  // namespace
}  // namespace oxel::threading
