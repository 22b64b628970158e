// Which place serves the next fetch: spread over those that answer, more to the faster, none
// to a place that was left, and a file never twice to a place that failed it.

#include "MirrorChoice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using Failure = MirrorChoice::Failure;
using std::chrono::milliseconds;

MirrorChoice Places(std::size_t count) {
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < count; ++i) folders.push_back("http://place" + std::to_string(i));
  return MirrorChoice(folders);
}

TEST(MirrorChoice, AFasterPlaceGetsMoreOfTheTransfersInFlight) {
  MirrorChoice places = Places(2);
  // Both delivered for a second: place 1 at four times the pace.
  for (std::size_t place : {0u, 1u}) {
    places.Started(place);
    places.Ended(place);
    places.Delivered(place, (place == 0 ? 1 : 4) << 20, milliseconds(1000));
  }
  std::map<std::size_t, int> inFlight;
  for (int i = 0; i < 10; ++i) {
    const std::size_t place = places.Choose({}).value();
    places.Started(place);
    ++inFlight[place];
  }
  EXPECT_EQ(inFlight[0], 2);
  EXPECT_EQ(inFlight[1], 8);
}

TEST(MirrorChoice, APlaceWithoutAPaceYetIsTriedAsTheBestKnown) {
  MirrorChoice places = Places(2);
  places.Started(0);
  places.Ended(0);
  places.Delivered(0, 8 << 20, milliseconds(1000));
  places.Started(0);
  EXPECT_EQ(places.Choose({}), 1u) << "the new place shares the work from the start";
  // A small body says nothing of the pace: place 1 stays as good as the best.
  places.Started(1);
  places.Ended(1);
  places.Delivered(1, 100, milliseconds(1000));
  places.Started(0);
  EXPECT_EQ(places.Choose({}), 1u);
}

TEST(MirrorChoice, APlaceThatKeepsItsTransfersWaitingComesLastOnceAnotherAnswered) {
  MirrorChoice places = Places(2);
  places.Started(0);
  places.Started(1);
  EXPECT_EQ(places.Choose({}), 0u) << "nobody answered yet: the transfers spread";
  places.Answered(1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(places.Choose({}), 1u);
    places.Started(1);
  }
  EXPECT_EQ(places.Choose({false, true}), 0u) << "still a place for a file the other failed";
  places.Ended(0);
  EXPECT_EQ(places.Choose({}), 0u) << "with nothing in flight it gets its chance again";
}

TEST(MirrorChoice, WhenAPlaceIsLeft) {
  struct Case {
    const char* what;
    bool otherAnswered;
    bool answeredBefore;
    std::vector<Failure> failures;  // in a row, then whether the place is left
    bool left;
  };
  const Case cases[] = {
      {"silent, never answered, another did", true, false, {Failure::Silent}, true},
      {"silent, never answered, nobody did yet", false, false, {Failure::Silent}, false},
      {"silent once after answering", true, true, {Failure::Silent}, false},
      {"refused twice", true, true, {Failure::Refused, Failure::Refused}, false},
      {"three failures in a row",
       true,
       true,
       {Failure::Refused, Failure::Silent, Failure::Refused},
       true},
      {"a body that failed its checks", true, true, {Failure::Content}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MirrorChoice places = Places(2);
    if (c.otherAnswered) places.Answered(1);
    if (c.answeredBefore) places.Answered(0);
    bool left = false;
    for (const Failure failure : c.failures) left = places.Failed(0, failure);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(places.Left(0), c.left);
    EXPECT_EQ(places.Choose({}), c.left ? 1u : 0u);
  }
}

TEST(MirrorChoice, ADeliveryEndsTheRowOfFailures) {
  MirrorChoice places = Places(2);
  places.Failed(0, Failure::Refused);
  places.Failed(0, Failure::Refused);
  places.Delivered(0, 1000, milliseconds(10));
  EXPECT_FALSE(places.Failed(0, Failure::Refused));
  EXPECT_FALSE(places.Failed(0, Failure::Refused));
  EXPECT_TRUE(places.Failed(0, Failure::Refused));
}

TEST(MirrorChoice, AFileGoesOnlyWhereItHasNotFailed) {
  MirrorChoice places = Places(3);
  EXPECT_EQ(places.Choose({true}), 1u);
  EXPECT_EQ(places.Choose({true, true}), 2u);
  EXPECT_EQ(places.Choose({true, true, true}), std::nullopt);
  // A place left is no choice while another stays...
  places.Failed(2, Failure::Content);
  EXPECT_EQ(places.Choose({true, true}), std::nullopt);
  // ...but when every place was left, the untried still serve rather than nothing.
  places.Failed(0, Failure::Content);
  places.Failed(1, Failure::Content);
  EXPECT_EQ(places.Choose({true}), 1u);
  EXPECT_EQ(places.Choose({}), 0u);
}

}  // namespace
}  // namespace kestrune
