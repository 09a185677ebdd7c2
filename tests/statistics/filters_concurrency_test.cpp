/*
 * Runs Match on four threads while the main thread processes tickets and writes tables on the same
 * filter tree, and counts the rounds with a wrong answer. A data race would mainly show under a
 * thread sanitizer.
 */
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filter_config_helper.h"
#include "statistics/filters.h"
#include "statistics/ticket.h"

namespace Kestrova::StatisticLib::Filters {
namespace {

// New flows ask the tree whether it takes their names on any thread while the statistics
// thread feeds tickets and writes tables; Match must read only the configuration.
TEST(StatisticFiltersConcurrencyTest, MatchRunsAlongsideProcessAndWrite) {
  // TCP_Inbound is taken by the Chain; A goes through If to the renaming Then, and C goes to Else,
  // so the tickets reach each branch.
  const std::shared_ptr<Xml::Section> config = BuildSection(Element(
      "Split",
      {Element("Chain", {TextElement("Contains", "TCP"), Element("Last")}),
       Element("Select",
               {Element("If", {TextElement("Equal", "A")}),
                Element("Then", {Element("Chain", {TextElement("Rename", "B"), Element("Delta")})}),
                Element("Else", {Element("Average")})})}));
  const std::shared_ptr<Filter> root = CreateFilter(*config);
  ASSERT_NE(root, nullptr);

  constexpr int kMatchThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> matchers;
  matchers.reserve(kMatchThreads);
  for (int i = 0; i < kMatchThreads; ++i) {
    matchers.emplace_back([&root, &wrong_answers] {
      for (int round = 0; round < kRounds; ++round) {
        // Fresh strings each round, because Match may rewrite its argument; the Rename below the
        // Split must not reach the caller.
        std::string tcp = "TCP_Inbound";
        std::string other = "A";
        if (!root->Match(tcp) || tcp != "TCP_Inbound" || !root->Match(other) || other != "A") {
          wrong_answers.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }

  const char* const names[] = {"TCP_Inbound", "A", "C"};
  for (int round = 0; round < kRounds; ++round) {
    const std::unique_ptr<Ticket> result =
        root->Process(MakeTicket<Type::Add>(names[round % 3], round));
    if (round % 100 == 0) {
      std::ostringstream stream;
      root->Write(stream);
    }
  }
  // Joining makes the relaxed increments visible to the final load and keeps root alive until no
  // thread uses it.
  for (std::thread& matcher : matchers) {
    matcher.join();
  }
  EXPECT_EQ(wrong_answers.load(), 0);
}

}  // namespace
}  // namespace Kestrova::StatisticLib::Filters
