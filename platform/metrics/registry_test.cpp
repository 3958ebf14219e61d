/*
 * Exercises the registry from both ends: what Register refuses and with which exact text, and how
 * Gather merges, sorts, checks and reports what collectors hand out. Each test builds its own
 * Registry and feeds it small in-memory collectors, so no state passes from one test to another.
 * Error texts are compared whole, which makes a change of wording in the registry or in the
 * descriptor's readable form show up here. The last two tests cover threading: collectors running
 * side by side, and Register called while other threads gather.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/metrics/metrics.h"
#include "platform/metrics/testutil.h"

namespace quorle::metrics {
namespace {

using testing::FuncCollector;
using testing::MustMetric;
using testing::StaticCollector;

// A collector for registration tests. Its collect function is null, which is enough because
// Register calls Describe alone and the tests using this helper never gather.
std::shared_ptr<Collector> describing(std::vector<DescPtr> descs) {
  return std::make_shared<FuncCollector>(std::move(descs), nullptr);
}

// Every case meets a fresh registry that already holds `good`, so a case can clash with that
// descriptor but not with another case.
TEST(RegisterTest, Refusals) {
  auto good = Desc::New("m_total", "help", {"a"}, {{"c", "1"}});
  // The order of checks in Register shapes these cases. Identity (name plus constant label values)
  // is tested before help and label names, so the two family conflicts use c="2": with c="1" they
  // would be refused as already existing. The n_total pair clashes with nothing registered and is
  // caught by the comparison with the collector's own earlier descriptors.
  struct Case {
    const char* what;
    std::vector<DescPtr> descs;
    std::string want;
  } cases[] = {
      {"invalid descriptor",
       {Desc::New("bad name", "help", {}, {})},
       "descriptor Desc{fqName: \"bad name\", help: \"help\", constLabels: {}, variableLabels: []} "
       "is invalid: \"bad name\" is not a valid metric name"},
      {"same name and const label values",
       {Desc::New("m_total", "help", {"a"}, {{"c", "1"}})},
       "descriptor Desc{fqName: \"m_total\", help: \"help\", constLabels: {c=\"1\"}, "
       "variableLabels: [a]} already exists with the same fully-qualified name and const label "
       "values"},
      {"different help",
       {Desc::New("m_total", "other", {"a"}, {{"c", "2"}})},
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"m_total\", help: \"other\", constLabels: {c=\"2\"}, variableLabels: [a]} has different "
       "label names or a different help string"},
      {"different label names",
       {Desc::New("m_total", "help", {"b"}, {{"c", "2"}})},
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"m_total\", help: \"help\", constLabels: {c=\"2\"}, variableLabels: [b]} has different "
       "label names or a different help string"},
      {"conflict inside one collector",
       {Desc::New("n_total", "help", {}, {}), Desc::New("n_total", "help2", {}, {{"x", "1"}})},
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"n_total\", help: \"help2\", constLabels: {x=\"1\"}, variableLabels: []} has different "
       "label names or a different help string"},
      {"null descriptor", {nullptr}, "collector described a null descriptor"},
  };
  for (const auto& c : cases) {
    Registry registry;
    ASSERT_FALSE(registry.Register(describing({good})));
    errors::Error err = registry.Register(describing(c.descs));
    // The error is asserted first, since a collector wrongly accepted has no message worth
    // comparing.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message(), c.want) << c.what;
  }
}

// The constant label value is part of a descriptor's identity but not of what a family must share,
// so c="1" and c="2" are two members of one family.
TEST(RegisterTest, SameFamilyOtherConstValuesIsAccepted) {
  Registry registry;
  EXPECT_FALSE(registry.Register(describing({Desc::New("m_total", "help", {"a"}, {{"c", "1"}})})));
  EXPECT_FALSE(registry.Register(describing({Desc::New("m_total", "help", {"a"}, {{"c", "2"}})})));
}

TEST(RegisterTest, RefusedCollectorLeavesNothingBehind) {
  Registry registry;
  auto first = Desc::New("a_total", "help", {}, {});
  auto second = Desc::New("b_total", "help", {}, {});
  // The valid descriptor comes first on purpose: Register has already noted it in its local maps
  // when the bad one makes it return, and those maps are merged into the registry only after the
  // whole loop succeeds.
  ASSERT_TRUE(registry.Register(describing({first, Desc::New("bad name", "", {}, {})})));
  // Had the refused collector left its first descriptor, this would clash.
  EXPECT_FALSE(registry.Register(describing({first, second})));
}

TEST(RegisterTest, SameCollectorTwice) {
  Registry registry;
  // With no descriptors there is nothing that could clash by identity, so the second refusal can
  // come only from comparing the collector pointers.
  auto collector = describing({});
  ASSERT_FALSE(registry.Register(collector));
  EXPECT_EQ(registry.Register(collector).message(),
            "duplicate metrics collector registration attempted");
  EXPECT_EQ(registry.Register(nullptr).message(), "cannot register a null collector");
}

TEST(GatherTest, SortsFamiliesAndMetrics) {
  // Variable labels in the order z, a; const label m. Sorted by name: a, m, z.
  auto x = Desc::New("x_total", "x help", {"z", "a"}, {{"m", "const"}});
  // Described and emitted after x, yet expected first, so the family order cannot come from
  // collection order.
  auto b = Desc::New("b_total", "b help", {}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(StaticCollector(
      {x, b}, {MustMetric(x, ValueType::Counter, 1, {"1", "b"}),
               MustMetric(x, ValueType::Counter, 2, {"0", "b"}),
               MustMetric(x, ValueType::Counter, 3, {"9", "a"}),
               MustMetric(b, ValueType::Counter, 4, {})})));
  Gathered g = registry.Gather();
  ASSERT_FALSE(g.Err) << g.Err.message();
  ASSERT_EQ(g.Families.size(), 2u);
  EXPECT_EQ(g.Families[0].Name, "b_total");
  EXPECT_EQ(g.Families[1].Name, "x_total");
  EXPECT_EQ(g.Families[1].Help, "x help");
  EXPECT_EQ(g.Families[1].Type, ValueType::Counter);
  std::vector<std::string> order;
  for (const auto& m : g.Families[1].Metrics) order.push_back(m.String());
  // Labels are compared in name order, not in the order z, a of the descriptor: a decides first, m
  // is equal throughout, and z breaks the tie between the two metrics with a="b". Sorting by z
  // first would put z="9" last.
  EXPECT_EQ(order, (std::vector<std::string>{"x_total{a=\"a\",m=\"const\",z=\"9\"}",
                                             "x_total{a=\"b\",m=\"const\",z=\"0\"}",
                                             "x_total{a=\"b\",m=\"const\",z=\"1\"}"}));
}

// HOST sorts before VM, so h1 with VM "b" must precede h2 with VM "a". Collection order, or
// sorting by VM alone, would give the reverse. The family e_total is described but gets no metric,
// and Gather creates a family only when its first metric arrives.
TEST(GatherTest, MergesFamilyAcrossCollectorsAndLeavesOutEmptyOnes) {
  auto h1 = Desc::New("t_total", "help", {"VM"}, {{"HOST", "h1"}});
  auto h2 = Desc::New("t_total", "help", {"VM"}, {{"HOST", "h2"}});
  auto empty = Desc::New("e_total", "help", {}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(StaticCollector({h2}, {MustMetric(h2, ValueType::Counter, 2, {"a"})})));
  ASSERT_FALSE(registry.Register(StaticCollector({h1, empty}, {MustMetric(h1, ValueType::Counter, 1, {"b"})})));
  Gathered g = registry.Gather();
  ASSERT_FALSE(g.Err) << g.Err.message();
  ASSERT_EQ(g.Families.size(), 1u);
  ASSERT_EQ(g.Families[0].Metrics.size(), 2u);
  EXPECT_EQ(g.Families[0].Metrics[0].String(), "t_total{HOST=\"h1\",VM=\"b\"}");
  EXPECT_EQ(g.Families[0].Metrics[1].String(), "t_total{HOST=\"h2\",VM=\"a\"}");
}

TEST(GatherTest, EqualDescriptorMadeAnewIsRegistered) {
  auto registered = Desc::New("m_total", "help", {"a"}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(std::make_shared<FuncCollector>(
      std::vector<DescPtr>{registered}, [](const MetricSink& sink) {
        // A new descriptor object on each collection: the pointer differs from the registered one,
        // so Gather has to accept it by equal identity and equal dimensions.
        sink(MustMetric(Desc::New("m_total", "help", {"a"}, {}), ValueType::Counter, 1, {"x"}));
      })));
  Gathered g = registry.Gather();
  EXPECT_FALSE(g.Err) << g.Err.message();
  EXPECT_EQ(g.Families.size(), 1u);
}

TEST(GatherTest, SingleErrorIsItsOwnText) {
  auto registered = Desc::New("m_total", "help", {}, {});
  auto stranger = Desc::New("s_total", "help", {}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(StaticCollector(
      {registered}, {MustMetric(registered, ValueType::Counter, 1, {}),
                     MustMetric(stranger, ValueType::Counter, 2, {})})));
  Gathered g = registry.Gather();
  EXPECT_EQ(g.Err.message(),
            "collected metric s_total with unregistered descriptor Desc{fqName: \"s_total\", help: "
            "\"help\", constLabels: {}, variableLabels: []}");
  // The good metric is still gathered.
  ASSERT_EQ(g.Families.size(), 1u);
  EXPECT_EQ(g.Families[0].Name, "m_total");
}

// Help is not part of the identity, so the lookup finds the registered m_total; the metric is then
// refused because the dimensions differ. That happens before a family is created, hence the empty
// result.
TEST(GatherTest, SameNameOtherHelpIsUnregistered) {
  auto registered = Desc::New("m_total", "help", {}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(StaticCollector(
      {registered}, {MustMetric(Desc::New("m_total", "changed", {}, {}), ValueType::Counter, 1, {})})));
  Gathered g = registry.Gather();
  EXPECT_EQ(g.Err.message(),
            "collected metric m_total with unregistered descriptor Desc{fqName: \"m_total\", help: "
            "\"changed\", constLabels: {}, variableLabels: []}");
  EXPECT_TRUE(g.Families.empty());
}

// The first metric collected fixes the family type as counter, so the gauge is refused. That error
// precedes the duplicate's, although the duplicate was emitted earlier: types are checked while
// metrics are distributed to families, duplicates only afterwards, when each family is sorted.
TEST(GatherTest, SeveralErrorsAreCounted) {
  auto d = Desc::New("d_total", "help", {"VM"}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(StaticCollector(
      {d}, {MustMetric(d, ValueType::Counter, 1, {"a"}), MustMetric(d, ValueType::Counter, 2, {"a"}),
            MustMetric(d, ValueType::Gauge, 3, {"b"}), MustMetric(d, ValueType::Counter, 4, {"a\"b"})})));
  Gathered g = registry.Gather();
  EXPECT_EQ(g.Err.message(),
            "2 error(s) occurred:\n"
            "* collected metric d_total{VM=\"b\"} should be a counter\n"
            "* collected metric d_total{VM=\"a\"} was collected before with the same name and label "
            "values");
  // The first of the duplicates is kept.
  ASSERT_EQ(g.Families.size(), 1u);
  ASSERT_EQ(g.Families[0].Metrics.size(), 2u);
  EXPECT_EQ(g.Families[0].Metrics[0].value(), 1);
  EXPECT_EQ(g.Families[0].Metrics[1].String(), "d_total{VM=\"a\\\"b\"}");
}

TEST(GatherTest, NoCollectorsNoFamilies) {
  Registry registry;
  Gathered g = registry.Gather();
  // Combining an empty list of problems yields an error that tests false.
  EXPECT_FALSE(g.Err);
  EXPECT_TRUE(g.Families.empty());
}

// A slow collector does not hold up the others: the first collector waits
// until the second one has run, which only works if they run at once.
TEST(GatherTest, CollectorsRunConcurrently) {
  // The collectors capture these locals by reference. That holds because Gather joins its threads
  // before it returns.
  std::mutex mu;
  std::condition_variable cv;
  bool secondRan = false;
  auto a = Desc::New("a_total", "help", {}, {});
  auto b = Desc::New("b_total", "help", {}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(std::make_shared<FuncCollector>(
      std::vector<DescPtr>{a}, [&](const MetricSink& sink) {
        std::unique_lock lock(mu);
        // The bound only keeps a broken build from hanging the test run.
        bool ok = cv.wait_for(lock, std::chrono::seconds(60), [&] { return secondRan; });
        // The outcome of the wait travels out as the metric's value, 1 or 0, and is checked after
        // the gather. The wait releases the mutex, which lets the other collector set the flag; if
        // that one ran first, the predicate is already true.
        sink(MustMetric(a, ValueType::Counter, ok ? 1 : 0, {}));
      })));
  ASSERT_FALSE(registry.Register(std::make_shared<FuncCollector>(
      std::vector<DescPtr>{b}, [&](const MetricSink& sink) {
        {
          std::lock_guard lock(mu);
          secondRan = true;
        }
        cv.notify_all();
        sink(MustMetric(b, ValueType::Counter, 1, {}));
      })));
  Gathered g = registry.Gather();
  ASSERT_FALSE(g.Err) << g.Err.message();
  ASSERT_EQ(g.Families.size(), 2u);
  EXPECT_EQ(g.Families[0].Metrics[0].value(), 1) << "collectors were run one after another";
}

// A gather must never see a collector whose descriptors are still unknown, or it would report them
// as unregistered. Register adds both under one exclusive lock, so these gathers stay free of
// errors at any interleaving.
TEST(GatherTest, GathersAndRegistersFromSeveralThreads) {
  auto d = Desc::New("d_total", "help", {"VM"}, {});
  Registry registry;
  ASSERT_FALSE(registry.Register(StaticCollector(
      {d}, {MustMetric(d, ValueType::Counter, 1, {"a"}), MustMetric(d, ValueType::Counter, 2, {"b"})})));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&registry] {
      for (int i = 0; i < 20; i++) {
        Gathered g = registry.Gather();
        EXPECT_FALSE(g.Err) << g.Err.message();
        EXPECT_FALSE(g.Families.empty());
      }
    });
  }
  for (int i = 0; i < 20; i++) {
    auto extra = Desc::New("extra_" + std::to_string(i), "help", {}, {});
    EXPECT_FALSE(registry.Register(StaticCollector({extra}, {MustMetric(extra, ValueType::Gauge, i, {})})));
  }
  // Destroying the jthreads joins them, so the final gather runs alone. It finds d_total plus the
  // 20 extra families, 21 in all.
  threads.clear();
  EXPECT_EQ(registry.Gather().Families.size(), 21u);
}

}  // namespace
}  // namespace quorle::metrics
