// The player's download rate cap: kept beside the language, read at start-up, in force over the
// publisher's suggestion, and offered in the window's menu in the current language.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"
#include "LoopbackServer.h"
#include "MainForm.h"
#include "Platform.h"
#include "UserStore.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {
namespace {

using test::ControlledPatchWorker;
using test::ScopedEnv;
using test::TempDir;

// The publisher's suggestion of 2,000,000 bytes/s. Start puts it into defaultMaxRate, and the
// cases expect MaxRate to fall back on it whenever maxRateChoice is empty.
constexpr std::int64_t kSuggested = 2'000'000;

// A per-user store of the test's own, a settings host that refuses connections, and forms
// whose patch worker ends at once.
class MaxRateTest : public ::testing::Test {
 protected:
  // The server is only borrowed for a port number. It is destroyed at the inner closing brace, so
  // the address written below names a port that was just released and that nothing listens on.
  MaxRateTest() {
    int port;
    {
      // Its handler does nothing, because the server is gone before any connection could reach it.
      test::LoopbackServer gone([](test::LoopbackConnection&, int) {});
      port = gone.port();
    }
    host_.Set("KESTRUNE_SETTINGS_HOST", "127.0.0.1:" + std::to_string(port));
  }
  // Clears any listener a test installed, so a lambda that captured that test's locals by
  // reference is not called after those locals are gone.
  ~MaxRateTest() override { record::SetListener(nullptr); }

  // Builds a form and runs its start-up. defaultMaxRate is set only after FormCreate has run, and
  // the stored-value cases still expect MaxRate to fall back on it, so the suggestion is read when
  // MaxRate is called.
  std::unique_ptr<TFormUpdater> Start() {
    // The first factory makes each worker; the second element is left empty.
    WorkerFactories factories{[](LauncherInterface& launcher) {
                                auto worker = std::make_shared<ControlledPatchWorker>(launcher);
                                // Lets the controlled worker go on without waiting for the test to
                                // release it.
                                worker->release = true;
                                return worker;
                              },
                              {}};
    auto form = std::make_unique<TFormUpdater>(view_, ui_, std::move(factories));
    form->FormCreate();
    form->defaultMaxRate = kSuggested;
    return form;
  }
  // Opens the settings key at kSettingsKeyPath, creating it if it is absent. Each call returns a
  // new handle, so a test can write before Start and read back after the form has written.
  static platform::UserKey Key() { return platform::UserKey::OpenOrCreate(kSettingsKeyPath); }

  TempDir config_;
  // Declared after config_, so config_ already exists when store_ takes its path; members are
  // built in the order they are declared.
  test::FreshUserStore store_{config_.path()};
  ScopedEnv host_;
  PlainUiThread ui_;
  // ui_ and view_ are passed by reference to every form, so they must outlive any form a test
  // keeps.
  test::RecordingView view_;
};

// One way the cap can lie in the store, with the choice the form is expected to read from it.
struct StoredCase {
  std::string name;
  // Nothing leaves the value absent; Text writes it as a string; Number writes it as a 32-bit
  // number.
  enum class Stored { Nothing, Text, Number } stored;
  std::string value;
  // The expected maxRateChoice. An empty optional means the stored value is not taken as the
  // player's choice.
  std::optional<std::int64_t> choice;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const StoredCase& c, std::ostream* os) {
  *os << c.name;
}

class StoredMaxRate : public MaxRateTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredMaxRate, IsThePlayersChoiceOrElseTheSuggestionApplies) {
  const StoredCase& c = GetParam();
  if (c.stored == StoredCase::Stored::Text) Key().WriteText("MaxRate", c.value);
  if (c.stored == StoredCase::Stored::Number) {
    // The text is parsed and cast to 32 bits. Only the "5000000" case reaches this branch, and it
    // fits. That case still expects no choice, so only the text form counts.
    Key().WriteNumber("MaxRate", static_cast<std::uint32_t>(std::stoul(c.value)));
  }
  const auto form = Start();
  EXPECT_EQ(form->maxRateChoice(), c.choice);
  // For example, "fast" gives no choice, so MaxRate must be kSuggested (2,000,000). "0" gives 0,
  // which overrides the suggestion.
  EXPECT_EQ(form->MaxRate(), c.choice.value_or(kSuggested));
  // Reads the cap again through the LauncherInterface base, the interface the worker factory
  // receives.
  const LauncherInterface& launcher = *form;
  EXPECT_EQ(launcher.MaxRate(), c.choice.value_or(kSuggested)) << "the workers' view of it";
}

// Each case's name becomes its test name, so names must be unique identifiers. "20000000000" is
// expected to be accepted even though it does not fit in 32 bits, while "5" and " 5000000" are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredMaxRate,
    ::testing::Values(
        StoredCase{"Nothing", StoredCase::Stored::Nothing, "", std::nullopt},
        StoredCase{"NoLimitOverridesTheSuggestion", StoredCase::Stored::Text, "0", 0},
        StoredCase{"FiveMegabytes", StoredCase::Stored::Text, "5000000", 5'000'000},
        StoredCase{"Beyond32Bits", StoredCase::Stored::Text, "20000000000", 20'000'000'000},
        StoredCase{"NotANumber", StoredCase::Stored::Text, "fast", std::nullopt},
        StoredCase{"BelowTheLowestCap", StoredCase::Stored::Text, "5", std::nullopt},
        StoredCase{"Negative", StoredCase::Stored::Text, "-1", std::nullopt},
        StoredCase{"Blanks", StoredCase::Stored::Text, " 5000000", std::nullopt},
        StoredCase{"StoredAsNumber", StoredCase::Stored::Number, "5000000", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Each choice is in force at once, kept for the next start and recorded when it changes.
TEST_F(MaxRateTest, SetMaxRateStoresAndRecordsTheChoice) {
  auto form = Start();
  std::vector<std::string> steps;
  // Keeps only Step records, the ones that report a chosen cap.
  record::SetListener([&steps](record::Kind kind, const std::string& text) {
    if (kind == record::Kind::Step) steps.push_back(text);
  });

  form->SetMaxRate(5'000'000);
  EXPECT_EQ(form->MaxRate(), 5'000'000);
  EXPECT_EQ(Key().ReadText("MaxRate"), "5000000");
  // 0 means no limit. It is stored as "0", and MaxRate returns 0 even though a suggestion is set.
  form->SetMaxRate(0);
  EXPECT_EQ(form->MaxRate(), 0) << "no limit, over the suggestion";
  EXPECT_EQ(Key().ReadText("MaxRate"), "0");
  // Repeats the cap already in force. The expected steps hold a single "none", so a repeat is not
  // recorded again.
  form->SetMaxRate(0);
  form->SetMaxRate(1'500'000);
  // The text shows the rate in short form and in bytes: 5,000,000 is written "5M" and 1,500,000 is
  // written "1500k".
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "download rate cap chosen: 5M (5000000 bytes/s)",
                       "download rate cap chosen: none",
                       "download rate cap chosen: 1500k (1500000 bytes/s)",
                   }));
  // A negative rate throws, and the earlier choice of 1,500,000 stays in force.
  EXPECT_THROW(form->SetMaxRate(-1), std::invalid_argument);
  EXPECT_EQ(form->MaxRate(), 1'500'000);
  // The first form is destroyed before the next Start, so the new form learns the cap only from
  // the store.
  form.reset();

  EXPECT_EQ(Start()->maxRateChoice(), 1'500'000) << "the next start keeps it";
  // The same settings key also holds Language, as the text "1".
  EXPECT_EQ(Key().ReadText("Language"), "1") << "beside the language";
}

// FormCreate never runs, so the store is not open. SetMaxRate must still set the cap for this form
// without throwing.
TEST_F(MaxRateTest, WithoutTheStoreTheChoiceHoldsForThisRun) {
  TFormUpdater form(view_, ui_);
  ASSERT_FALSE(form.RegistreD.isOpen());
  form.SetMaxRate(10'000'000);
  EXPECT_EQ(form.MaxRate(), 10'000'000);
}

// ---- The menu ---------------------------------------------------------------------------

struct MenuCase {
  std::int32_t language;
  std::string title;
  std::vector<std::string> texts;
};

// One form serves every language. Language 7 has no texts of its own and is expected to show the
// English ones.
TEST_F(MaxRateTest, TheMenuOffersNoLimitAndFiveRatesInTheCurrentLanguage) {
  const std::vector<std::int64_t> values = {0,         1'000'000,  2'000'000,
                                            5'000'000, 10'000'000, 20'000'000};
  const MenuCase english{
      1, "Download speed limit", {"No limit", "1 MB/s", "2 MB/s", "5 MB/s", "10 MB/s", "20 MB/s"}};
  const MenuCase cases[] = {
      {0,
       "Ограничение скорости загрузки",
       {"Без ограничения", "1 МБ/с", "2 МБ/с", "5 МБ/с", "10 МБ/с", "20 МБ/с"}},
      english,
      {7, english.title, english.texts},
  };
  TFormUpdater form(view_, ui_);
  for (const MenuCase& c : cases) {
    // Sets the field directly instead of calling setLanguage.
    form.language = c.language;
    EXPECT_EQ(form.RateLimitText(), c.title) << c.language;
    std::vector<std::string> texts;
    std::vector<std::int64_t> rates;
    for (const RateChoice& choice : form.RateChoices()) {
      texts.push_back(choice.text);
      rates.push_back(choice.bytesPerSecond);
    }
    EXPECT_EQ(texts, c.texts) << c.language;
    // The rates do not depend on the language; only the texts change.
    EXPECT_EQ(rates, values) << c.language;
  }
}

// Picks the checked entry from the six values {0, 1M, 2M, 5M, 10M, 20M}. A suggestion of 5,000,000
// checks position 3. 800,000 or 1,500,000 matches no entry, so nothing is checked. With neither a
// suggestion nor a choice, position 0 ("no limit") is checked.
TEST_F(MaxRateTest, TheCapInForceIsChecked) {
  const struct {
    const char* what;
    std::int64_t suggested;
    std::optional<std::int64_t> chosen;
    std::optional<std::size_t> checked;  // by position; none: no choice is the cap in force
  } cases[] = {
      {"no suggestion, no choice", 0, std::nullopt, 0},
      {"a suggestion among the choices", 5'000'000, std::nullopt, 3},
      {"a suggestion among none", 800'000, std::nullopt, std::nullopt},
      {"no limit chosen over a suggestion", 5'000'000, 0, 0},
      {"a choice over a suggestion", 5'000'000, 10'000'000, 4},
      {"a choice among none", 0, 1'500'000, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh form for each case, so no choice carries over between cases. This form never ran
    // FormCreate.
    TFormUpdater form(view_, ui_);
    form.defaultMaxRate = c.suggested;
    if (c.chosen) form.SetMaxRate(*c.chosen);
    const std::vector<RateChoice> choices = form.RateChoices();
    // Checked before the loop indexes the choices by position.
    ASSERT_EQ(choices.size(), 6u);
    for (std::size_t i = 0; i < choices.size(); ++i) {
      // An empty optional never equals i, so a case with no checked position expects all six
      // entries unchecked.
      EXPECT_EQ(choices[i].checked, c.checked == i) << c.what << ", choice " << i;
    }
  }
}

}  // namespace
}  // namespace kestrune
