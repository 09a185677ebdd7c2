/*
 * Builds small trees of tasks, runs each against a fake stream on a real thread pool, and checks
 * which steps ran, which error reached the completion callback and how often, and whether the tree
 * was freed. Most cases are rows of one table: a row's build function makes the root and prepares
 * the stream in a TreeSetup, then one shared loop runs it through RunTree and compares the
 * outcome. Steps write their names to the setup's log, so the setup has to outlive the pool. The
 * other tests cover completion outside a running tree, the deadlines given to the stream, and the
 * assertions on a bad start.
 */
#include "connection_manager/tasks.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/field_tasks.h"

namespace Kestrova {
namespace {

using Testing::FakeStream;
using Testing::Hex;

// What the steps of one tree did, in order; steps run one at a time but on any worker.
class StepLog {
 public:
  // The returned function keeps a pointer to this log but its own copy of the name, so the log
  // must outlive every task holding such a function.
  std::function<void()> Step(const std::string& name) {
    return [this, name] {
      const std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(name);
    };
  }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> Steps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A stream function handed in by the test.
class FunctionStreamTask : public StreamTask {
 public:
  explicit FunctionStreamTask(StreamFunction function) : function_(std::move(function)) {}

  // Moves the function out, so it can be taken once. A null function goes through unchanged, which
  // is what the row without a function relies on.
  StreamFunction TakeStreamFunction() override { return std::move(function_); }

 private:
  StreamFunction function_;
};

// One is made per row, outside the pool's scope, so workers never see it destroyed. The released
// entries are weak so that watching a child does not keep it alive.
struct TreeSetup {
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  StepLog log;
  // Children that must be gone once the tree has finished (dropped unrun, or done).
  std::vector<std::weak_ptr<BaseTask>> released;
};

// The rows repeat these codes and messages as literals, so a change here needs the same change in
// the table.
Error NoSuchFile() {
  return KESTROVA_ERROR(0x980028, "No such file.");
}

Error Canceled() {
  return KESTROVA_ERROR(0x980009, "Canceled.");
}

Error PeerDisconnected() {
  return KESTROVA_ERROR(0x980190, "Peer disconnected.");
}

Error FileRangeTooLarge() {
  return KESTROVA_ERROR(0x9800E6, "File range too large.");
}

// Throws what NoSuchFile() returns, so a row can check that an exception reaches the callback with
// its code and message intact.
[[noreturn]] void ThrowNoSuchFile() {
  KESTROVA_THROW(0x980028, "No such file.");
}

std::shared_ptr<BasicTask> Step(TreeSetup& setup, const std::string& name) {
  return std::make_shared<CallbackTask>(setup.log.Step(name));
}

// The names each step queues on its composite when it runs, as a sequence's steps do.
using QueuePlan = std::map<std::string, std::vector<std::string>>;

// A logged step named `name` that queues plan[name] behind the children already queued on
// `parent`; the running tree keeps `parent` alive while its steps run.
std::shared_ptr<BasicTask> QueuingStep(TreeSetup& setup, CompositeTask<RootTask>& parent,
                                       const QueuePlan& plan, const std::string& name) {
  // The closure holds the parent by reference because an owning pointer would make a cycle, parent
  // to child to closure to parent, and the tree would never be freed. The plan is a reference too,
  // so it must live until the last step has run.
  auto task =
      std::make_shared<CallbackTask>([&setup, &parent, &plan, name, log = setup.log.Step(name)] {
        log();
        const auto later = plan.find(name);
        if (later == plan.end()) {
          return;
        }
        // Only the direct successors are queued here; each of them queues its own when it runs.
        // This calls AddChild on a composite that is already running.
        for (const std::string& next : later->second) {
          parent.AddChild(QueuingStep(setup, parent, plan, next));
        }
      });
  setup.released.push_back(task);
  return task;
}

TEST(TaskTreeTest, RunsChildrenInOrderAndDeliversTheFirstErrorOnce) {
  struct Row {
    const char* name;
    // A function and not a finished tree, because the tree needs the row's own setup, which does
    // not exist until the loop reaches the row.
    std::function<std::shared_ptr<RootTask>(TreeSetup&)> build;
    // Code 0 stands for success, and the message is then not compared.
    uint32_t code;
    const char* message;
    std::vector<std::string> steps;
  };

  const Row rows[] = {
      {"no children: success, posted",
       [](TreeSetup&) { return std::make_shared<CompositeTask<RootTask>>(); },
       0,
       "",
       {}},
      {"the second of three fails: the third never starts",
       [](TreeSetup& setup) {
         auto root = std::make_shared<CompositeTask<RootTask>>();
         root->AddChild(Step(setup, "first"));
         // The peer closes before the 4 bytes of this read arrive.
         static uint32_t target = 0;
         // The target is static because the read runs after this build function has returned.
         root->AddChild(std::make_shared<ReceiveTask<uint32_t>>(target));
         setup.stream->AddIncoming(Hex("0102"));
         setup.stream->CloseIncoming();
         auto third = Step(setup, "third");
         // Recorded before the move below, which leaves the local pointer null.
         setup.released.push_back(third);
         root->AddChild(std::move(third));
         return root;
       },
       0x980190,
       "Peer disconnected.",
       {"first"}},
      {"a step that throws: later siblings never run",
       [](TreeSetup& setup) {
         auto root = std::make_shared<CompositeTask<RootTask>>();
         root->AddChild(Step(setup, "first"));
         root->AddChild(std::make_shared<CallbackTask>([] { ThrowNoSuchFile(); }));
         auto third = Step(setup, "third");
         setup.released.push_back(third);
         root->AddChild(std::move(third));
         return root;
       },
       0x980028,
       "No such file.",
       {"first"}},
      {"Complete twice on a root: the first wins",
       [](TreeSetup&) {
         // Three completions with different results, the last one a success: the callback must see
         // the first alone, and the call count of 1 shows that the others did not post it again.
         return std::make_shared<FunctionStreamTask>([](const std::shared_ptr<BaseTask>& task) {
           task->Complete(NoSuchFile());
           task->Complete(Canceled());
           task->Complete(Error());
         });
       },
       0x980028,
       "No such file.",
       {}},
      {"a stream task without a function is canceled",
       [](TreeSetup&) { return std::make_shared<FunctionStreamTask>(nullptr); },
       0x980009,
       "Canceled.",
       {}},
      {"a stream function that throws fails the task",
       [](TreeSetup&) {
         return std::make_shared<FunctionStreamTask>(
             [](const std::shared_ptr<BaseTask>&) { ThrowNoSuchFile(); });
       },
       0x980028,
       "No such file.",
       {}},
      {"an empty child composite succeeds and the parent goes on",
       [](TreeSetup& setup) {
         auto root = std::make_shared<CompositeTask<RootTask>>();
         root->AddChild(Step(setup, "first"));
         // With no child to finish and move it on, this composite has to report to its parent by
         // itself; otherwise "after" would never start.
         root->AddChild(std::make_shared<CompositeTask<BasicTask>>());
         root->AddChild(Step(setup, "after"));
         return root;
       },
       0,
       "",
       {"first", "after"}},
      {"nested composites run depth first",
       [](TreeSetup& setup) {
         auto root = std::make_shared<CompositeTask<RootTask>>();
         auto inner = std::make_shared<CompositeTask<BasicTask>>();
         inner->AddChild(Step(setup, "inner 1"));
         inner->AddChild(Step(setup, "inner 2"));
         root->AddChild(Step(setup, "outer 1"));
         root->AddChild(inner);
         root->AddChild(Step(setup, "outer 2"));
         setup.released.push_back(inner);
         return root;
       },
       0,
       "",
       {"outer 1", "inner 1", "inner 2", "outer 2"}},
      {"children queued while the composite runs keep their order, past its first block too",
       [](TreeSetup& setup) {
         // "1" grows the queue past its first block while run slots lie before its head, and
         // "6" queues again once most of the queue has run.
         static const QueuePlan plan = {{"1", {"4", "5", "6", "7", "8", "9"}}, {"6", {"10", "11"}}};
         auto root = std::make_shared<CompositeTask<RootTask>>();
         for (const char* name : {"1", "2", "3", "c"}) {
           // "1" runs while "2", "3" and "c" still wait, so "4" to "9" line up behind "c". When
           // "6" runs, "7" to "9" are waiting, so "10" and "11" go behind "9".
           root->AddChild(QueuingStep(setup, *root, plan, name));
         }
         return root;
       },
       0,
       "",
       {"1", "2", "3", "c", "4", "5", "6", "7", "8", "9", "10", "11"}},
      {"the stream throws from the first write",
       [](TreeSetup& setup) {
         // Index 0 is the first write, so the tie task fails before anything is sent and "after"
         // must be dropped unrun.
         setup.stream->ThrowFromWrite(0, FileRangeTooLarge());
         auto root = std::make_shared<CompositeTask<RootTask>>();
         auto tie = std::make_shared<SendTieTask>();
         tie->AddCopy(7);
         root->AddChild(tie);
         auto after = Step(setup, "after");
         setup.released.push_back(after);
         root->AddChild(std::move(after));
         return root;
       },
       0x9800E6,
       "File range too large.",
       {}},
      {"the stream throws from a read started after a count arrived",
       [](TreeSetup& setup) {
         static std::vector<uint32_t> target;
         // A little-endian count of 2, so the first read succeeds and the task goes on to ask for
         // two elements, 8 bytes, in the read that throws.
         setup.stream->AddIncoming(Hex("02000000"));
         // Read 0 is the count, read 1 the elements.
         setup.stream->ThrowFromRead(1, PeerDisconnected());
         auto root = std::make_shared<CompositeTask<RootTask>>();
         root->AddReceive(target);
         auto after = Step(setup, "after");
         setup.released.push_back(after);
         root->AddChild(std::move(after));
         return root;
       },
       0x980190,
       "Peer disconnected.",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TreeSetup setup;
    Testing::TreeOutcome outcome;
    // Weak and declared outside the block, so it can be tested once the pool and the local root
    // are gone.
    std::weak_ptr<RootTask> root_alive;
    {
      Testing::StartedThreadPool pool(2);
      std::shared_ptr<RootTask> root = row.build(setup);
      root_alive = root;
      outcome = Testing::RunTree(root, setup.stream);
      // Drops the test's own reference, so the expiry check below fails if anything else still
      // holds the tree.
      root.reset();
      // Stopping drains the pool: a second callback, had one been posted, has run by now.
    }
    EXPECT_EQ(outcome.error.GetCode(), row.code);
    if (row.code != 0) {
      EXPECT_EQ(Trace::Render(outcome.error.GetMessage(), outcome.error.GetParams()), row.message);
    }
    // The callback must not run on the stack of the call that begins the tree, not even for the
    // empty root, which has nothing to wait for.
    EXPECT_FALSE(outcome.ran_inside_begin);
    EXPECT_EQ(outcome.calls->load(), 1);
    EXPECT_EQ(setup.log.Steps(), row.steps);
    EXPECT_TRUE(root_alive.expired()) << "the finished tree was not released";
    for (const std::weak_ptr<BaseTask>& child : setup.released) {
      EXPECT_TRUE(child.expired()) << "a child outlived its tree";
    }
  }
}

TEST(TaskTreeTest, CompleteWithoutAParentDoesNothing) {
  Testing::StartedThreadPool pool(1);
  StepLog log;
  auto never_begun = std::make_shared<CallbackTask>(log.Step("never"));
  // This task was never started and so has no parent to report to: the error goes nowhere and the
  // step does not run.
  never_begun->Complete(NoSuchFile());

  // A child that has already reported to its parent, completed again.
  auto stream = std::make_shared<FakeStream>();
  auto root = std::make_shared<CompositeTask<RootTask>>();
  auto child = std::make_shared<CallbackTask>(log.Step("child"));
  root->AddChild(child);
  const Testing::TreeOutcome outcome = Testing::RunTree(root, stream);
  EXPECT_EQ(outcome.error.GetCode(), 0u);
  // The root has already delivered its success. The count is read through a pointer below, so a
  // callback caused by this late call would show up in it.
  child->Complete(NoSuchFile());

  EXPECT_EQ(log.Steps(), std::vector<std::string>{"child"});
  EXPECT_EQ(outcome.calls->load(), 1);
}

TEST(TaskTreeTest, StreamOperationsAskForTheStreamsDefaultDeadline) {
  Testing::StartedThreadPool pool(2);
  auto stream = std::make_shared<FakeStream>();
  auto root = std::make_shared<CompositeTask<RootTask>>();
  auto tie = std::make_shared<SendTieTask>();
  tie->AddCopy(1);
  root->AddChild(tie);
  // A local is enough here, unlike in the table, because RunTree returns the outcome before this
  // scope ends.
  uint32_t target = 0;
  root->AddReceive(target);
  stream->AddIncoming(Hex("05000000"));

  EXPECT_EQ(Testing::RunTree(root, stream).error.GetCode(), 0u);
  EXPECT_EQ(target, 5u);
  const std::vector<Clock::time_point> deadlines = stream->Deadlines();
  // One write for the tie and one read for the value. Without this check an empty list would pass
  // the loop below.
  ASSERT_EQ(deadlines.size(), 2u);
  for (const Clock::time_point& deadline : deadlines) {
    EXPECT_EQ(deadline, Clock::time_point::min());
  }
}

TEST(TaskTreeDeathTest, BeginningWithoutAParentOrACallbackStopsTheProcess) {
  // The threadsafe style starts the test binary afresh for the dying process instead of only
  // forking, which matters since other tests in this program start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::make_shared<CallbackTask>(nullptr)->BeginExecute(nullptr), "Assertion fail");
  // The stream is given here, so the null callback is the one argument missing.
  EXPECT_DEATH(std::make_shared<CompositeTask<RootTask>>()->BeginExecute(
                   std::make_shared<FakeStream>(), nullptr),
               "Assertion fail");
}

}  // namespace
}  // namespace Kestrova
