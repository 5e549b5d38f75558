/*
 * Checks DspShared on its own, without a processor: how it counts changes, when it reports
 * processing as active and which status lines it gives. Settings go in through create or
 * set_settings, and the answers follow from the values stored. The generation number starts at 1
 * and moves only when a store differs from what is already there.
 */
#include "engine/dsp/settings.h"

#include <gtest/gtest.h>

#include <limits>

using namespace engine;

TEST(DspShared, GenerationRisesOncePerEffectiveChange) {
    auto shared = DspShared::create();
    EXPECT_EQ(shared->generation(), 1u);
    shared->set_settings({});  // same as the defaults
    EXPECT_EQ(shared->generation(), 1u);
    // Equal settings are stored twice below, and the two calls together must add one to the
    // generation.
    DspSettings s;
    s.eq_enabled = true;
    s.bands = {{1000, 3, 1, kPeaking}};
    shared->set_settings(s);
    shared->set_settings(s);
    EXPECT_EQ(shared->generation(), 2u);
    // One field inside one band is enough to count: the comparison reaches down to the members of
    // the bands.
    s.bands[0].kind = kHighShelf;
    shared->set_settings(s);
    EXPECT_EQ(shared->generation(), 3u);
    s.crossfeed = Crossfeed{700, 6};
    shared->set_settings(s);
    shared->set_settings(s);
    EXPECT_EQ(shared->generation(), 4u);
    // A NaN never equals itself: every store counts as a change.
    s.preamp_db = std::numeric_limits<float>::quiet_NaN();
    shared->set_settings(s);
    shared->set_settings(s);
    EXPECT_EQ(shared->generation(), 6u);
}

// Active means that a setting takes effect, not that it differs from its default. Bands and preamp
// count only with the equaliser on, and a positive volume or headroom is held at 0 dB and so
// counts as nothing. A NaN balance is reported as active.
TEST(DspShared, ProcessingActiveTest) {
    struct Case {
        const char* name;
        void (*change)(DspSettings&);
        bool active;
    } cases[] = {
        {"defaults", [](DspSettings&) {}, false},
        {"bands without eq", [](DspSettings& s) { s.bands = {{1000, 3, 1, 0}}; }, false},
        {"preamp without eq", [](DspSettings& s) { s.preamp_db = 3; }, false},
        {"eq", [](DspSettings& s) { s.eq_enabled = true; }, true},
        {"normalize", [](DspSettings& s) { s.normalize = true; }, true},
        {"volume -1", [](DspSettings& s) { s.volume_db = -1; }, true},
        {"volume +1", [](DspSettings& s) { s.volume_db = 1; }, false},
        {"crossfeed", [](DspSettings& s) { s.crossfeed = Crossfeed{700, 6}; }, true},
        {"balance", [](DspSettings& s) { s.balance_db = -0.5f; }, true},
        {"balance NaN", [](DspSettings& s) { s.balance_db = std::numeric_limits<float>::quiet_NaN(); }, true},
        {"headroom", [](DspSettings& s) { s.headroom_db = -3; }, true},
        {"headroom +3", [](DspSettings& s) { s.headroom_db = 3; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DspSettings s;
        c.change(s);
        EXPECT_EQ(DspShared::create(s)->processing_active(), c.active);
    }
}

// A stage that is not in use gives no line, and the last row pins the order of the rest. The
// balance of -2.25 dB reads 2.2 because 2.25 is exact in binary and the tie goes to the even
// digit.
TEST(DspShared, StatusLines) {
    struct Case {
        const char* name;
        void (*change)(DspSettings&);
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing", [](DspSettings&) {}, {}},
        {"balance right", [](DspSettings& s) { s.balance_db = 3; }, {"밸런스: 오른쪽으로 3.0 dB"}},
        {"balance left", [](DspSettings& s) { s.balance_db = -2.25f; }, {"밸런스: 왼쪽으로 2.2 dB"}},
        {"mute", [](DspSettings& s) { s.volume_db = -120; }, {"디지털 볼륨: 소리 없음"}},
        {"volume", [](DspSettings& s) { s.volume_db = -6.5f; }, {"디지털 볼륨 -6.5 dB"}},
        {"crossfeed", [](DspSettings& s) { s.crossfeed = Crossfeed{650, 9.5f}; }, {"크로스피드 (헤드폰): 650 Hz, 9.5 dB"}},
        {"eq with preamp",
         [](DspSettings& s) {
             // Three bands go in but the line says two: the one with 0 dB gain is not counted.
             s.eq_enabled = true;
             s.preamp_db = -3;
             s.bands = {{100, 3, 1, 0}, {1000, 0, 1, 0}, {8000, -2, 1, 2}};
         },
         {"플레이어 EQ: 2밴드, 프리앰프 -3.0 dB"}},
        {"eq", [](DspSettings& s) { s.eq_enabled = true; }, {"플레이어 EQ: 0밴드"}},
        {"all in order",
         [](DspSettings& s) {
             // Normalisation reads +0.0 dB in this row because no gain event has been applied.
             s.headroom_db = -3;
             s.normalize = true;
             s.volume_db = -10;
             s.eq_enabled = true;
             s.preamp_db = 2;
             s.crossfeed = Crossfeed{700, 4.5f};
             s.balance_db = 1;
         },
         {"헤드룸 -3.0 dB", "음량 정규화 +0.0 dB", "디지털 볼륨 -10.0 dB", "플레이어 EQ: 0밴드, 프리앰프 +2.0 dB",
          "크로스피드 (헤드폰): 700 Hz, 4.5 dB", "밸런스: 오른쪽으로 1.0 dB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DspSettings s;
        c.change(s);
        EXPECT_EQ(DspShared::create(s)->status_lines(), c.lines);
    }
}
