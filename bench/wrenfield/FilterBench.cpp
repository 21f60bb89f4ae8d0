// The client items table's search against a bare loop doing the same work by the same means,
// in one run of alternating rounds. Both take the same summaries and search text and, for each
// row in turn, write its "Last Updated" text with one ICU formatter of the same pattern, fold the
// name, the upper-case id text and that date with ICU's NFKC case folding until one holds the
// folded search text, and keep the matching rows with their texts. The table's search is
// `clientItemRows` with no sort order.
//
//   wrenfield_filter_bench [rows, default 10000] [rounds, default 15]
#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "selfservice/core/screens/clientitems/ClientItemTable.h"

namespace {

using namespace std::chrono;
using zv::ClientItemSummary;

const wrenfield::DisplayLocale kLocale{"en_US", "UTC"};

std::vector<ClientItemSummary> makeSummaries(int count) {
  static const char* const words[] = {"Block",    "Allow",   "Chat",      "Editors",
                                      "Browsers", "Scripts", "Downloads", "Installers",
                                      "Updates",  "Finance", "Tools"};
  std::mt19937 random(42);
  std::vector<ClientItemSummary> summaries;
  summaries.reserve(count);
  const system_clock::time_point start = sys_days{2024y / January / 1};
  for (int i = 0; i < count; ++i) {
    std::string name = fmt::format("{} {} {} {}", words[random() % 11], words[random() % 11],
                                   words[random() % 11], i);
    summaries.emplace_back(zv::Uuid::random(), std::move(name),
                           start + seconds(random() % (2 * 365 * 86400)),
                           ClientItemSummary::Status::Summary);
  }
  return summaries;
}

// The bare loop: ICU's formatter and folding called directly, nothing else.
class BareSearch {
 public:
  BareSearch() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(kLocale.locale.c_str());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    format_ = std::make_unique<icu::SimpleDateFormat>(generator->getBestPattern("yMMMdjms", status),
                                                      locale, status);
    format_->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    folding_ = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  }

  struct Row {
    ClientItemSummary summary;
    std::string lastUpdated;
    std::string itemId;
  };

  std::vector<Row> search(const std::vector<ClientItemSummary>& summaries,
                          const std::string& text) {
    const std::string query = fold(text);
    std::vector<Row> rows;
    for (const auto& summary : summaries) {
      icu::UnicodeString date;
      format_->format(
          static_cast<UDate>(
              duration_cast<milliseconds>(summary.lastModified().time_since_epoch()).count()),
          date);
      std::string lastUpdated;
      date.toUTF8String(lastUpdated);
      if (contains(summary.name(), query) || contains(summary.itemId().uuidString(), query) ||
          contains(lastUpdated, query))
        rows.push_back({summary, std::move(lastUpdated), summary.itemId().lowercaseString()});
    }
    return rows;
  }

 private:
  std::string fold(const std::string& text) {
    std::string folded;
    icu::StringByteSink<std::string> sink(&folded);
    UErrorCode status = U_ZERO_ERROR;
    folding_->normalizeUTF8(0, icu::StringPiece(text), sink, nullptr, status);
    return folded;
  }
  bool contains(const std::string& text, const std::string& query) {
    return fold(text).find(query) != std::string::npos;
  }

  std::unique_ptr<icu::SimpleDateFormat> format_;
  const icu::Normalizer2* folding_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "wrenfield_filter_bench",
      "The client items table's search against a bare loop of ICU folding and searching the same "
      "three texts of each row, alternating rounds.",
      {{"rows", "summaries searched", 10000}, {"rounds", "alternating rounds", 15}});
  const int count = static_cast<int>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);

  const auto summaries = makeSummaries(count);
  const std::string idFragment = summaries[count / 2].itemId().lowercaseString().substr(9, 9);
  struct Query {
    const char* what;
    std::string text;
  };
  const std::vector<Query> queries = {
      {"a lowercase id fragment", idFragment},
      {"a time typed with a space", "5 am"},
      {"a word of many names", "chat"},
  };

  BareSearch bare;
  for (const auto& query : queries) {
    const auto ours = wrenfield::clientItemRows(summaries, query.text, {}, kLocale);
    const auto theirs = bare.search(summaries, query.text);
    if (ours.size() != theirs.size()) {
      std::cerr << "the two searches disagree on \"" << query.text << "\": " << ours.size()
                << " rows against " << theirs.size() << "\n";
      return 1;
    }
  }

  std::cout << fmt::format("{} rows, {} alternating rounds; milliseconds per search\n", count,
                           rounds);
  for (const auto& query : queries) {
    bench::Series oursSeries, bareSeries, ratios;
    std::size_t found = 0;
    for (int round = 0; round < rounds; ++round) {
      const double ours = bench::secondsPerCall(
          [&] { found = wrenfield::clientItemRows(summaries, query.text, {}, kLocale).size(); },
          0.2);
      const double theirs = bench::secondsPerCall([&] { bare.search(summaries, query.text); }, 0.2);
      oursSeries.add(ours * 1000);
      bareSeries.add(theirs * 1000);
      ratios.add(ours / theirs);
    }
    std::cout << fmt::format(
        "{} (\"{}\", {} rows found): ours median {:.2f} min {:.2f}; bare median {:.2f} min "
        "{:.2f}; ratio per round median {:.3f} (min {:.3f}, max {:.3f})\n",
        query.what, query.text, found, oursSeries.median(), oursSeries.min(), bareSeries.median(),
        bareSeries.min(), ratios.median(), ratios.min(), ratios.max());
  }
  return 0;
}
