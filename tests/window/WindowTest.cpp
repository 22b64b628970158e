// The Qt window on the offscreen platform: its controls against the table, fades in real
// time, layouts switched by a worker through the Qt hand-over, dragging, the Start button
// with a stand-in client, the control table reader, and screenshots for review.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QHelpEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ControlTable.h"
#include "LauncherTestSupport.h"
#include "LauncherWindow.h"
#include "MainForm.h"
#include "QtUiThread.h"

namespace kestrune {
namespace {

using test::ControlledPatchWorker;
using test::GameFolder;
using C = Control;

// Fixture shared by the window tests. Members are built in declaration order, so `ui` and `window`
// exist before the constructor builds `form` from them. The window's mouse handler forwards every
// control event to the form's OnMouse, so pointer events reach the same handlers the program uses.
// Workers made by the factory are kept here so tests can count and inspect them.
struct Window : testing::Test {
  QtUiThread ui{*qApp};
  LauncherWindow window;
  // Each worker the factory made, in creation order; `workers.size()` tells how many runs a click
  // started, and an empty vector means none did.
  std::vector<std::shared_ptr<ControlledPatchWorker>> workers;
  // Held by pointer so the destructor can end the form at a chosen moment, after the workers are
  // flagged, rather than in member order.
  std::unique_ptr<TFormUpdater> form;

  Window() {
    // The factory's first entry records each worker before handing it out; the second entry is
    // left empty.
    WorkerFactories factories{[this](LauncherInterface& launcher) {
                                auto w = std::make_shared<ControlledPatchWorker>(launcher);
                                workers.push_back(w);
                                return w;
                              },
                              {}};
    // The factory lambda captures `this`, so it can only be called while the fixture lives; the
    // explicit reset in the destructor ends the form first.
    form = std::make_unique<TFormUpdater>(window, ui, std::move(factories));
    window.SetHandler(
        [this](Control c, MouseEvent e, float x, float y) { form->OnMouse(c, e, x, y); });
    // Lets a click on Update or Start start a worker; WhileAWorkerRunsNothingStarts sets it back
    // to false to see the opposite.
    form->canUpdate = true;
  }
  ~Window() override {
    // Every worker is flagged before the form goes, so none is left waiting on the test when the
    // form is torn down.
    for (auto& w : workers) w->release = true;
    form.reset();
  }

  void Show() {
    window.show();
    // A fatal assertion in a helper returns only from the helper, so a test that called Show goes
    // on after a failed wait with the failure recorded.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // A click at a point of the window, hit-tested like a real pointer.
  void Click(QPoint at) {
    // Sent to the QWindow rather than a widget, so Qt finds the receiving widget itself, the same
    // way a real pointer is hit-tested.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
    // Runs whatever the click queued before the test checks its effect.
    QApplication::processEvents();
  }
  // Geometry is relative to the parent. Click uses this centre as a window point, which matches
  // while the parent sits at the window's origin, as Layout1 does.
  static QPoint Centre(QWidget* w) { return w->geometry().center(); }
  qreal Opacity(C c) const { return window.image(c)->opacity(); }
  // isHidden reads the widget's own flag, so it answers the same before the window is shown,
  // unlike isVisible.
  bool Shown(C c) const { return !window.widget(c)->isHidden(); }
  // childAt returns the topmost child under the point, and Qt stacks later siblings above earlier
  // ones; the hit tests rely on this.
  QWidget* TopAt(QPoint at) const { return window.widget(C::Layout1)->childAt(at); }
};

// ---- Controls at load --------------------------------------------------------------------

using WindowControls = Window;

// Checks every image control from the table at load: place, whether shown, opacity and picture
// size. Hover and Press rows are shown at opacity 0, laid over their Normal control and faded in
// on demand.
TEST_F(WindowControls, EveryControlIsWhereTheTableSaysWithItsLoadState) {
  struct Row {
    C control;
    int x, y, w, h;
    bool visible;
    qreal opacity;
    // QSize(0, 0) is empty, so the alpha check below is skipped for rows that have no picture.
    QSize picture;  // empty for none
  };
  // For example, every Start row is 361 by 64 and uses `big`.
  const QSize big(361, 64), small(204, 38), corner(40, 60), none(0, 0);
  const Row rows[] = {
      {C::MainForm, 0, 0, 1040, 630, true, 1, QSize(1040, 630)},
      {C::StartDisabled, 346, 411, 361, 64, false, 1, big},
      {C::StartHover, 346, 411, 361, 64, true, 0, big},
      {C::StartPress, 346, 411, 361, 64, true, 0, big},
      {C::StartNormal, 346, 411, 361, 64, true, 1, none},
      {C::UpdateHover, 539, 524, 204, 38, true, 0, small},
      {C::UpdatePress, 539, 524, 204, 38, true, 0, small},
      {C::UpdateNormal, 539, 524, 204, 38, true, 1, small},
      {C::CancelHover, 759, 524, 204, 38, false, 0, small},
      {C::CancelPress, 759, 524, 204, 38, false, 0, small},
      {C::CancelNormal, 759, 524, 204, 38, false, 1, small},
      {C::CloseHover, 934, 77, 40, 60, true, 0, corner},
      {C::ClosePress, 934, 77, 40, 60, true, 0, corner},
      {C::CloseNormal, 934, 77, 40, 60, true, 1, none},
      {C::MinimizeHover, 884, 77, 40, 60, true, 0, corner},
      {C::MinimizePress, 884, 77, 40, 60, true, 0, corner},
      {C::MinimizeNormal, 884, 77, 40, 60, true, 1, none},
      {C::SiteHover, 62, 77, 40, 60, true, 0, corner},
      {C::SitePress, 62, 77, 40, 60, true, 0, none},
      {C::SiteNormal, 62, 77, 40, 60, true, 1, none},
      {C::ForumHover, 112, 77, 40, 60, true, 0, corner},
      {C::ForumPress, 112, 77, 40, 60, true, 0, none},
      {C::ForumNormal, 112, 77, 40, 60, true, 1, none},
  };
  for (const Row& r : rows) {
    // Adds the control's name to every failure in this iteration, so a wrong row can be told
    // apart.
    SCOPED_TRACE(ControlName(r.control));
    ImageControl* image = window.image(r.control);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->geometry(), QRect(r.x, r.y, r.w, r.h));
    EXPECT_EQ(Shown(r.control), r.visible);
    // An exact compare is fine here: at load every opacity is exactly 0 or 1.
    EXPECT_EQ(image->opacity(), r.opacity);
    EXPECT_EQ(image->picture().size(), r.picture);
    if (!r.picture.isEmpty()) {
      // With an alpha channel the pictures' rounded edges blend over the background.
      EXPECT_TRUE(image->picture().hasAlphaChannel());
    }
  }
  // ClosePress and CloseHover show the same picture; compared as images, so the pixels must match.
  EXPECT_EQ(window.image(C::ClosePress)->picture().toImage(),
            window.image(C::CloseHover)->picture().toImage());

  EXPECT_EQ(window.size(), QSize(1040, 630));
  EXPECT_EQ(window.widget(C::Layout1)->geometry(), QRect(0, 0, 1040, 630));
  EXPECT_EQ(window.windowTitle(), "KestruneLands Updater");
  // The taskbar's picture, compiled in.
  ASSERT_FALSE(window.windowIcon().isNull());
  // The macro is a string literal joined to the path at compile time.
  const QImage icon(KESTRUNE_ASSETS "/pictures/icon.png");
  // Both sides are converted to one format, so the comparison is of pixels rather than of how each
  // is stored.
  EXPECT_EQ(window.windowIcon()
                .pixmap(icon.size())
                .toImage()
                .convertToFormat(QImage::Format_ARGB32_Premultiplied),
            icon.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  // The window draws its own rounded frame; the transparent corners are checked in the screenshot
  // test.
  EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));

  QLabel* status = window.status();
  EXPECT_EQ(status, window.widget(C::Status));
  EXPECT_EQ(status->geometry(), QRect(90, 497, 417, 24));
  EXPECT_TRUE(status->text().isEmpty());
  EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(220, 220, 220));
  // Set in pixels, not points, so the size does not follow the screen's resolution.
  EXPECT_EQ(status->font().pixelSize(), 14);
  // Arial where it is installed, else its metric-compatible stand-in.
  const QString family = QFontInfo(status->font()).family();
  EXPECT_TRUE(family == "Arial" || family == "Liberation Sans") << family.toStdString();

  for (C bar : {C::FileProgress, C::TotalProgress}) {
    SCOPED_TRACE(ControlName(bar));
    // Worked: both bars start at x 95 and are 409 by 4; the file bar is at y 529, the total bar at
    // y 553.
    EXPECT_EQ(window.widget(bar)->geometry(),
              QRect(95, bar == C::FileProgress ? 529 : 553, 409, 4));
    // Both bars are full at load, which the screenshot test checks again at x 395.
    EXPECT_EQ(window.bar(bar)->barWidth(), 409);
  }
}

// Each point lies inside the control it expects. Worked: (100, 505) is inside the status label
// (90..507, 497..521) and (200, 530) inside the file bar (95..504, 529..533), yet both give the
// background; (800, 540) lies on Cancel, which is hidden at load.
TEST_F(WindowControls, LaterRowsTakeTheMouseAndLabelAndBarsLetItThrough) {
  struct Hit {
    QPoint at;
    C top;
  };
  for (const Hit h : {Hit{{500, 440}, C::StartNormal}, Hit{{600, 540}, C::UpdateNormal},
                      Hit{{950, 100}, C::CloseNormal}, Hit{{900, 100}, C::MinimizeNormal},
                      Hit{{80, 100}, C::SiteNormal}, Hit{{130, 100}, C::ForumNormal},
                      Hit{{100, 505}, C::MainForm}, Hit{{200, 530}, C::MainForm},
                      Hit{{800, 540}, C::MainForm}, Hit{{5, 5}, C::MainForm}}) {
    EXPECT_EQ(TopAt(h.at), window.widget(h.top)) << ControlName(h.top);
  }
}

TEST_F(WindowControls, BarsTileTheirFillToAnyWidthFromTheLeftEdge) {
  BarControl* bar = window.bar(C::FileProgress);
  // Zero is accepted and gives an empty geometry rather than being refused.
  window.SetBarWidth(C::FileProgress, 0);
  EXPECT_EQ(bar->geometry(), QRect(95, 529, 0, 4));
  window.SetBarWidth(C::FileProgress, 100.5f);
  EXPECT_EQ(bar->barWidth(), 100.5f);
  // The fractional 100.5 is kept in barWidth while the geometry takes a whole 101 pixels.
  EXPECT_EQ(bar->geometry(), QRect(95, 529, 101, 4));
  window.SetBarWidth(C::FileProgress, 600);  // not clamped
  EXPECT_EQ(bar->geometry(), QRect(95, 529, 600, 4));
  // grab renders this widget alone, so column x here is column x of the bar.
  const QImage drawn = bar->grab().toImage();
  // The total bar is still full at 409, so its columns 0..408 are one copy of the fill.
  const QImage fill = window.bar(C::TotalProgress)->grab().toImage();
  // Beyond the track the fill repeats: column 409 + k looks like column k.
  for (int k : {0, 5, 100}) EXPECT_EQ(drawn.pixel(409 + k, 1), fill.pixel(k, 1)) << k;
}

// ---- What the labels say ------------------------------------------------------------------

using WindowTexts = Window;

TEST_F(WindowTexts, TheTransferLineShowsBesideTheBarsUntilTheFileBarEmpties) {
  QLabel* line = window.transfer();
  EXPECT_EQ(line, window.widget(C::Transfer));
  EXPECT_EQ(line->geometry(), QRect(140, 536, 364, 14));
  EXPECT_TRUE(line->text().isEmpty());
  // Language 1 gives the texts with dots and "of" asserted below.
  form->setLanguage(1);
  form->ShowTransfer(1'000'000, 97'000'000);
  // Worked: 1'000'000 bytes show as 1.0 MB and 97'000'000 as 97.0 MB.
  EXPECT_EQ(line->text(), "1.0 of 97.0 MB");  // the first count starts the clock
  // Gives the second count an elapsed time, so a rate and the time left can be worked out.
  QTest::qWait(120);
  form->ShowTransfer(2'000'000, 97'000'000);
  const QString timed = line->text();
  EXPECT_TRUE(timed.startsWith("2.0 of 97.0 MB · ")) << timed.toStdString();
  EXPECT_TRUE(timed.contains("/s · ")) << "rate and time left: " << timed.toStdString();
  // A count that went back is a new transfer with a clock of its own.
  form->ShowTransfer(100'000, 3'000'000);
  // 100'000 is below the previous 2'000'000, so the line starts afresh: 0.1 of 3.0 MB with no
  // rate.
  EXPECT_EQ(line->text(), "0.1 of 3.0 MB");

  form->SetBarWidth(Bar::File, 0);
  // Emptying the file bar also clears the transfer line.
  EXPECT_TRUE(line->text().isEmpty());
  form->setLanguage(0);
  form->ShowTransfer(500'000, 0);
  // With language 0 the decimal mark is a comma, and with a total of 0 only the count is shown.
  EXPECT_EQ(line->text(), "500,0 КБ");  // no rate: the emptied bar ended the last one
  form->SetBarWidth(Bar::File, 0);
  form->setLanguage(2);
  // Under language 2, after the file bar is emptied again, the same count leaves the line empty.
  form->ShowTransfer(500'000, 0);
  EXPECT_TRUE(line->text().isEmpty());
}

TEST_F(WindowTexts, AStatusTooLongForTheLabelEndsInAnEllipsisAndFits) {
  QLabel* status = window.status();
  const QString text =
      QString::fromUtf8("Скачиваю data\\maps\\северные_земли\\крепость_у_перевала_ветров.map.lzma");
  window.SetStatusText(text.toStdString());
  const QString shown = status->text();
  // U+2026 is the single-character ellipsis.
  ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // Dropping the ellipsis must leave a prefix of the original text, so the cut removed only
  // trailing characters.
  EXPECT_TRUE(text.startsWith(shown.chopped(1))) << "cut between letters";
  EXPECT_LE(status->fontMetrics().horizontalAdvance(shown), status->contentsRect().width());
  // The full text really overflows, so the cut above was needed and not a no-op.
  EXPECT_GT(status->fontMetrics().horizontalAdvance(text), status->contentsRect().width());
  EXPECT_EQ(status->toolTip(), text);
  // The label lets the mouse through to the background, which shows the whole text.
  Show();
  // This point is inside the status label's rectangle (90..507, 497..521).
  const QPoint over(150, 509);
  QHelpEvent help(QEvent::ToolTip, over, window.mapToGlobal(over));
  // Sent to the background, since the label passes the mouse through; the background must answer
  // with the status's full text.
  QApplication::sendEvent(window.widget(C::MainForm), &help);
  EXPECT_EQ(QToolTip::text(), text);
  QToolTip::hideText();

  window.SetStatusText("Updater is ready to work.");
  EXPECT_EQ(status->text(), "Updater is ready to work.");
  // A text that fits needs no tooltip, so the one left from the long text is cleared.
  EXPECT_TRUE(status->toolTip().isEmpty());
}

// ---- Fades ------------------------------------------------------------------------------

using WindowFades = Window;

TEST_F(WindowFades, LeavingUpdateMidFadeFinishesItThenCrossFadesBack) {
  Show();
  QWidget* normal = window.widget(C::UpdateNormal);
  // Mid-fade values are only held against waits that a loaded machine did not stretch past
  // most of the fade; the ends are held against always.
  QElapsedTimer clock;
  // The enter position is local to the Update control; (5, 5) lies within its 204 by 38.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  clock.start();
  QApplication::sendEvent(normal, &enter);
  QTest::qWait(100);
  // 100 ms into the 0.2 s fade, Normal should be partway; the check is skipped when the wait took
  // 160 ms or more, as the fade may then be nearly done.
  if (clock.elapsed() < 160) {
    EXPECT_GT(Opacity(C::UpdateNormal), 0.1);  // halfway through 0.2 s
    EXPECT_LT(Opacity(C::UpdateNormal), 0.9);
  }
  // 0.005 s, but an animation ends only on a tick of Qt's animation timer: waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Opacity(C::UpdateHover) == 1; }));

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(normal, &leave);
  // Leaving mid-fade jumps the running fade to its target at once; only then does the fade back
  // begin from 0.
  EXPECT_EQ(Opacity(C::UpdateNormal), 0);  // the running fade ended at its target
  clock.restart();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Opacity(C::UpdateNormal) == 1; }));
  // Hover's partway opacity is checked only when the fade back took under 160 ms.
  if (clock.elapsed() < 160) {
    EXPECT_GT(Opacity(C::UpdateHover), 0);
    EXPECT_LT(Opacity(C::UpdateHover), 1);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return Opacity(C::UpdateHover) == 0; }));
}

TEST_F(WindowFades, PressAndReleaseOfThePointerReachTheHandlers) {
  Show();
  const QPoint site = Centre(window.widget(C::SiteNormal));
  // The press alone must fade the press picture in; the release is sent only later.
  QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, site);
  // Fades end on ticks of Qt's animation timer, however loaded the machine: waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Opacity(C::SitePress) == 1; }));
  std::vector<std::string> opened;
  // Replaced after the press but before the release, so only what the release opens is recorded.
  form->shellOpen = [&](const std::string& target, const std::string&) {
    opened.push_back(target);
    return true;
  };
  QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, site);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Opacity(C::SitePress) == 0; }));
  // The release inside the Site button opens the site link once.
  EXPECT_EQ(opened, std::vector<std::string>{kSiteLink});
}

// ---- Layouts ----------------------------------------------------------------------------

using WindowLayouts = Window;

TEST_F(WindowLayouts, AWorkerShowsTheBusyLayoutAndCancelReturnsToIdle) {
  Show();
  // Update's click starts a worker through the fixture's factory.
  Click(Centre(window.widget(C::UpdateNormal)));
  ASSERT_EQ(workers.size(), 1u);
  // The busy layout is shown by the worker through the GUI thread, so it is waited for rather than
  // expected at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return workers[0]->busyShown.load(); }));
  EXPECT_FALSE(form->canUpdate);
  for (C c : {C::StartDisabled, C::CancelNormal, C::CancelHover, C::CancelPress})
    EXPECT_TRUE(Shown(c)) << ControlName(c);
  for (C c : {C::StartNormal, C::StartHover, C::StartPress, C::UpdateNormal, C::UpdateHover,
              C::UpdatePress})
    EXPECT_FALSE(Shown(c)) << ControlName(c);
  // Start shows its disabled picture and takes no clicks.
  const QPoint start = Centre(window.widget(C::StartNormal));
  // StartDisabled sits above StartNormal in the busy layout, so Start's clicks reach the disabled
  // picture.
  EXPECT_EQ(TopAt(start), window.widget(C::StartDisabled));
  Click(start);
  // Still one worker: the click on the disabled Start started nothing.
  EXPECT_EQ(workers.size(), 1u);

  Click(Centre(window.widget(C::CancelNormal)));
  // Cancel waited for the worker, serving its last step.
  EXPECT_TRUE(workers[0]->lastStepRan);
  EXPECT_TRUE(workers[0]->Finished());
  EXPECT_TRUE(form->canUpdate);
  for (C c : {C::StartNormal, C::UpdateNormal}) EXPECT_TRUE(Shown(c)) << ControlName(c);
  for (C c : {C::StartDisabled, C::CancelNormal}) EXPECT_FALSE(Shown(c)) << ControlName(c);
}

// Update and Cancel draw their resting looks themselves over empty sockets in the
// background, so a hidden one leaves no button behind; Play rests in the background.
TEST_F(WindowLayouts, OnlyTheButtonsThatActAreDrawn) {
  Show();
  // The background converted to the format used by `cut`, so the two sides are compared pixel by
  // pixel.
  const QImage background = window.image(C::MainForm)
                                ->picture()
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const auto cut = [](const QImage& image, QRect r) {
    return image.copy(r).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  // The control's place in the background, with nothing drawn over it.
  const auto socket = [&](C c) { return cut(background, window.widget(c)->geometry()); };
  const auto button = [&](C c) {
    QImage drawn = socket(c);
    // Draws the control's picture over its socket, as the window would with the control at full
    // opacity.
    QPainter(&drawn).drawPixmap(0, 0, window.image(c)->picture());
    return drawn;
  };
  const auto at = [&](const QImage& shot, C c) { return cut(shot, window.widget(c)->geometry()); };
  // Not only the antialiased corners: most of the place differs when the button is drawn.
  const auto differing = [](const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
  };
  for (C c : {C::UpdateNormal, C::CancelNormal}) {
    const QImage place = socket(c);
    // Worked: Update's place is 204 by 38, 7752 pixels, so more than 3876 must change once the
    // button is drawn; otherwise a hidden button could not be told from the background.
    EXPECT_GT(differing(place, button(c)), place.width() * place.height() / 2)
        << ControlName(c) << " rests in the background";
  }

  const QImage idle = window.grab().toImage();
  EXPECT_EQ(at(idle, C::UpdateNormal), button(C::UpdateNormal));
  // At idle Cancel is hidden and Start's resting look is part of the background, so only the
  // sockets show.
  EXPECT_EQ(at(idle, C::CancelNormal), socket(C::CancelNormal));
  EXPECT_EQ(at(idle, C::StartNormal), socket(C::StartNormal));

  form->ApplyBusyLayout();
  const QImage busy = window.grab().toImage();
  EXPECT_EQ(at(busy, C::UpdateNormal), socket(C::UpdateNormal));
  EXPECT_EQ(at(busy, C::CancelNormal), button(C::CancelNormal));
  // In the busy layout Start shows its disabled picture.
  EXPECT_EQ(at(busy, C::StartNormal), button(C::StartDisabled));

  form->ApplyIdleLayout();
  // Back to idle, Cancel's place is bare again: nothing is left behind.
  EXPECT_EQ(at(window.grab().toImage(), C::CancelNormal), socket(C::CancelNormal));
}

TEST(WindowUiThread, AStepFromAWorkerRunsOnTheGuiThreadAndItsErrorComesBack) {
  QtUiThread ui(*qApp);
  std::thread::id ranOn;
  bool threw = false;
  std::atomic<bool> done{false};
  // The worker blocks in `ui.run` until the GUI thread, serving below, has run its step.
  std::thread worker([&] {
    ui.run([&] { ranOn = std::this_thread::get_id(); });
    try {
      // A step that throws on the GUI thread must rethrow in the thread that asked for it.
      ui.run([] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // Atomic because ServeUntil reads it on the main thread while the worker writes it; `ranOn`
    // and `threw` are read only after join, which orders them.
    done = true;
  });
  // Serves the worker's steps on this thread until the worker says it is done; without it the
  // worker's `run` would never return.
  ui.ServeUntil([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(threw);
}

// ---- Drag -------------------------------------------------------------------------------

using WindowDrag = Window;

TEST_F(WindowDrag, TheBackgroundMovesTheWindowByTheTruncatedPointer) {
  Show();
  window.move(200, 300);
  ASSERT_EQ(window.pos(), QPoint(200, 300));
  QWidget* background = window.widget(C::MainForm);
  const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    // The event's own button is always Left, while `buttons` gives what is held, so a release
    // carries NoButton.
    QMouseEvent e(type, at, window.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(background, &e);
  };
  // Worked: the press at 100.7, 20.2 counts as 100, 20.
  send(QEvent::MouseButtonPress, {100.7, 20.2}, Qt::LeftButton);
  send(QEvent::MouseMove, {130.9, 10.0}, Qt::LeftButton);
  // Worked: the move counts as 130, 10, that is 30 right and 10 up, so the window goes from (200,
  // 300) to (230, 290).
  EXPECT_EQ(window.pos(), QPoint(230, 290));
  send(QEvent::MouseButtonRelease, {100.0, 20.0}, Qt::NoButton);
  // The release ends the drag, so the move that follows must leave the window where it is.
  EXPECT_FALSE(form->canDrag);
  send(QEvent::MouseMove, {300.0, 300.0}, Qt::NoButton);
  EXPECT_EQ(window.pos(), QPoint(230, 290));
}

// ---- Context menu -----------------------------------------------------------------------

using WindowMenu = Window;

// The right mouse button anywhere opens the one-item menu on its release, after the press and
// the release reached the handlers (a drag of the background ends); its item shows the
// record's folder, and the skin stays as it was.
TEST_F(WindowMenu, TheContextMenuOffersTheRecordsFolder) {
  Show();
  // No menu exists until one has been opened.
  EXPECT_EQ(window.contextMenu(), nullptr);
  std::vector<std::string> opened;
  window.SetContextAction("Open the log folder", [&] { opened.push_back("record folder"); });
  // Taken before the right click, to show afterwards that neither press nor menu changed the drawn
  // window.
  const QImage before = window.grab().toImage();
  const QPoint background(40, 200);
  ASSERT_EQ(TopAt(background), window.widget(C::MainForm));
  QTest::mousePress(window.windowHandle(), Qt::RightButton, {}, background);
  // The right press reached the background's handler, which began a drag.
  EXPECT_TRUE(form->canDrag);
  QTest::mouseRelease(window.windowHandle(), Qt::RightButton, {}, background);
  // The release ended that drag before the menu opened.
  EXPECT_FALSE(form->canDrag);
  QMenu* menu = window.contextMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isVisible());
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Open the log folder");
  // Triggering the action runs the callback as choosing the item would, with no pointer over the
  // menu.
  menu->actions()[0]->trigger();
  menu->hide();
  EXPECT_EQ(opened, std::vector<std::string>{"record folder"});
  EXPECT_EQ(window.grab().toImage(), before);
}

// After the record's item, the speed limit's submenu in the form's language, with the cap in
// force checked as it is each time the menu opens; a pick is the form's new cap.
TEST_F(WindowMenu, TheSpeedLimitSubmenuChecksTheCapInForceAndAPickSetsIt) {
  Show();
  // Language 0 gives the texts asserted below.
  form->language = 0;
  window.SetContextAction(form->RecordFolderText(), [] {});
  // The choices are asked for each time the menu opens, so the checked one follows the form's
  // current cap.
  window.SetRateMenu(
      form->RateLimitText(), [this] { return form->RateChoices(); },
      [this](std::int64_t rate) { form->SetMaxRate(rate); });
  const auto open = [this] {
    // A right click on the background at (40, 200) opens the menu.
    QTest::mouseClick(window.windowHandle(), Qt::RightButton, {}, QPoint(40, 200));
    return window.contextMenu();
  };
  struct Shown {
    std::vector<std::string> texts;
    std::vector<bool> checked;
  };
  const auto shown = [](QMenu* rates) {
    Shown s;
    for (QAction* a : rates->actions()) {
      s.texts.push_back(a->text().toStdString());
      // Counted as checked only when the action is checkable and checked.
      s.checked.push_back(a->isCheckable() && a->isChecked());
    }
    return s;
  };
  const std::vector<std::string> texts = {"Без ограничения", "1 МБ/с",  "2 МБ/с",
                                          "5 МБ/с",          "10 МБ/с", "20 МБ/с"};

  QMenu* menu = open();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Открыть папку журнала");
  EXPECT_EQ(menu->actions()[1]->text().toStdString(), "Ограничение скорости загрузки");
  QMenu* rates = menu->actions()[1]->menu();
  ASSERT_NE(rates, nullptr);
  EXPECT_EQ(shown(rates).texts, texts);
  // At first no cap is in force, so the first choice is checked.
  EXPECT_EQ(shown(rates).checked, (std::vector<bool>{true, false, false, false, false, false}));
  // The fourth choice, five MB/s, whose rate is 5'000'000 bytes a second.
  rates->actions()[3]->trigger();
  menu->hide();
  EXPECT_EQ(form->MaxRate(), 5'000'000);

  menu = open();
  rates = menu->actions()[1]->menu();
  // Still six choices on a second opening: the submenu is refilled, not appended to.
  EXPECT_EQ(shown(rates).texts, texts) << "the choices replaced, not added again";
  // The check moved to the fourth choice, the cap just set.
  EXPECT_EQ(shown(rates).checked, (std::vector<bool>{false, false, false, true, false, false}));
  menu->hide();
}

// ---- Start ------------------------------------------------------------------------------

using WindowStart = Window;

TEST_F(WindowStart, WithTheClientItRunsInTheGameFolderAndTheWindowMinimises) {
  // The game folder here holds a client, so Start runs it rather than a worker.
  GameFolder game(true);
  Show();
  Click(Centre(window.widget(C::StartNormal)));
  // WaitForClient returns what the client reported; it must name the game folder.
  EXPECT_EQ(game.WaitForClient(), "-updater|" + game.path());
  EXPECT_TRUE(window.isMinimized());
  EXPECT_TRUE(workers.empty());
}

TEST_F(WindowStart, ClosesAfterTheClientWhenTheSettingsSaySo) {
  GameFolder game(true);
  // With this setting the window is hidden once the client has started.
  form->closeUpdaterAfterStartinGame = true;
  Show();
  Click(Centre(window.widget(C::StartNormal)));
  EXPECT_EQ(game.WaitForClient(), "-updater|" + game.path());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowStart, WithoutTheClientAPatchRunStarts) {
  // Without a client, Start begins a patch run instead.
  GameFolder game(false);
  Show();
  Click(Centre(window.widget(C::StartNormal)));
  ASSERT_EQ(workers.size(), 1u);
  // The run started this way is not a critical one.
  EXPECT_FALSE(workers[0]->critical);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(C::StartDisabled); }));
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
}

TEST_F(WindowStart, WhileAWorkerRunsNothingStarts) {
  GameFolder game(true);
  Show();
  // A worker may already be starting; Start must then do nothing.
  form->canUpdate = false;  // a worker started but has not shown the busy layout yet
  Click(Centre(window.widget(C::StartNormal)));
  // Waits only 300 ms: nothing is expected, so an empty answer is the pass.
  EXPECT_EQ(game.WaitForClient(std::chrono::milliseconds(300)), "");
  EXPECT_TRUE(workers.empty());
  EXPECT_FALSE(window.isMinimized());
}

TEST_F(WindowStart, CloseEndsTheWindowWithoutWaitingForTheWorker) {
  Show();
  // Started directly; the busy layout is awaited before Close is clicked.
  form->StartPatchWorker(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return workers[0]->busyShown.load(); }));
  Click(Centre(window.widget(C::CloseNormal)));
  EXPECT_FALSE(window.isVisible());
  // Close did not wait: the worker still runs, and the fixture's destructor releases it.
  EXPECT_FALSE(workers[0]->Finished());
}

// ---- The control table reader -------------------------------------------------------------

TEST(WindowControlTable, TheShippedTableListsEveryControlOnceInOrder) {
  const std::string text = test::ReadFile(std::string(KESTRUNE_ASSETS) + "/controls.csv");
  const auto rows = ParseControlTable(text);
  // 28 rows, one per control, in the enum's order.
  ASSERT_EQ(rows.size(), 28u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i must be control i, so a missing, repeated or swapped row fails here.
    EXPECT_EQ(rows[i].control, static_cast<Control>(i)) << i;
  }
}

TEST(WindowControlTable, MalformedRowsAreRefusedWithTheirLine) {
  const std::string header = "name,kind,x,y,w,h,visible,opacity,picture\n";
  const std::string good = test::ReadFile(std::string(KESTRUNE_ASSETS) + "/controls.csv");
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {header + "Nobody,image,0,0,1,1,1,1,-\n", "line 2: unknown control"},
      {header + "MainForm,sprite,0,0,1,1,1,1,-\n", "line 2: unknown kind"},
      {header + "MainForm,image,0,0,1,1,1,1\n", "line 2: expected 9 fields"},
      {header + "MainForm,image,0,x,1,1,1,1,-\n", "line 2: malformed number"},
      {header + "MainForm,image,0,0,-1,1,1,1,-\n", "line 2: value out of range"},
      {header + "MainForm,image,0,0,1,1,2,1,-\n", "line 2: value out of range"},
      {header + "FileProgress,bar,0,0,1,1,1,1,-\n", "line 2: a bar needs a fill"},
      {good + "MainForm,image,0,0,1,1,1,1,-\n", "listed twice"},
      {header, "lacks Layout1"},
  };
  for (const Case& c : cases) {
    try {
      // A parse that returns counts as accepting the fault and fails the case.
      ParseControlTable(c.text);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---- Screenshots --------------------------------------------------------------------------

// How far a window drawn here is from a picture drawn on another machine, outside some
// boxes. Qt picks its pixel-conversion code by processor, so blended pixels (the rounded
// frame's edge) may be a level or two off; a moved, missing or wrongly blended control is
// many levels off in many pixels.
constexpr int kAllowedLevels = 3;

// Compares two images pixel by pixel outside the skipped boxes, counting pixels whose largest
// channel difference exceeds kAllowedLevels; sizes that differ fail before any pixel is read.
testing::AssertionResult WithinAFewLevels(const QImage& drawn, const QImage& committed,
                                          std::initializer_list<QRect> skipped) {
  if (drawn.size() != committed.size()) {
    return testing::AssertionFailure() << "the sizes differ";
  }
  // Both sides converted to one unpremultiplied format, so each channel is compared as stored.
  const QImage a = drawn.convertToFormat(QImage::Format_ARGB32);
  const QImage b = committed.convertToFormat(QImage::Format_ARGB32);
  int off = 0, worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (std::any_of(skipped.begin(), skipped.end(),
                      [&](const QRect& r) { return r.contains(x, y); })) {
        continue;
      }
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      // Worked: green 100 against 102, all else equal, gives level 2, which is allowed; 100
      // against 104 gives 4, which counts.
      const int level = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                  std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      // The worst level is kept only for the failure message.
      worst = std::max(worst, level);
      off += level > kAllowedLevels;
    }
  }
  if (off == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << off << " pixels are more than " << kAllowedLevels
                                     << " levels off (at most " << worst << ")";
}

// The looks that the Windows window's run under Wine is held against, in states that run
// reaches: up to date, slowed down with one of two files done, cancelled, updated.
struct Look {
  const char* file;
  bool busy;
  const char* status;
  float fileBar, totalBar;
};
// Worked: the busy file bar is 409 * 0.62 = 253.58 wide and the total bar 204.5.
const Look kLooks[] = {
    {"window-idle.png", false, "Your patch is up to date.", 0, 0},
    {"window-busy.png", true, "Extract : small.bin.lzma", 409 * 0.62f, 409 / 2.0f},
    {"window-cancelled.png", false, "You canceled Updates.", 0, 0},
    {"window-updated.png", false, "All files were successfully updated!", 0, 0},
};
// The busy look, reused by the comparison test.
const Look& kBusy = kLooks[1];
// The labels' fonts vary between machines.
const QRect kStatusLabel(90, 497, 417, 24), kTransferLabel(140, 536, 364, 14);

struct WindowScreenshots : Window {
  // Draws a look from scratch: layout, both bars and status are set every time, so looks drawn one
  // after another in one window do not carry state over.
  QImage Draw(const Look& look) {
    if (look.busy) {
      form->ApplyBusyLayout();
    } else {
      form->ApplyIdleLayout();
    }
    form->SetBarWidth(Bar::File, look.fileBar);
    form->SetBarWidth(Bar::Total, look.totalBar);
    form->SetStatusText(look.status);
    // Worked: 4'960'000 of 8'000'400 is 62%, the file bar's share. A single count starts the
    // clock, so no rate is shown.
    if (look.busy) form->ShowTransfer(4'960'000, 8'000'400);
    QApplication::processEvents();
    return window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }
  static QImage Committed(const Look& look) {
    // A missing file gives a null image of size 0 by 0, which fails the size assertion with the
    // copy hint.
    return QImage(QString(KESTRUNE_WINDOW_REFERENCES "/") + look.file)
        .convertToFormat(QImage::Format_ARGB32);
  }
};

TEST_F(WindowScreenshots, OfTheIdleAndTheBusyWindow) {
  // Creates the screenshot folder and any missing parents.
  QDir().mkpath(KESTRUNE_SCREENSHOT_DIR);
  window.SetStatusText("Ready to play.");
  Show();
  const QImage idle = window.grab().toImage();
  ASSERT_EQ(idle.size(), QSize(1040, 630));
  EXPECT_EQ(qAlpha(idle.pixel(2, 2)), 0);     // transparent corner
  // The band along the top is transparent, as are the corners.
  EXPECT_EQ(qAlpha(idle.pixel(520, 20)), 0);  // the band along the top
  EXPECT_EQ(qAlpha(idle.pixel(520, 300)), 255);
  ASSERT_TRUE(idle.save(KESTRUNE_SCREENSHOT_DIR "/window-idle.png"));

  form->ApplyBusyLayout();
  form->SetBarWidth(Bar::File, 409 * 0.62f);
  // Worked: 409 * 0.35 = 143.15 wide.
  form->SetBarWidth(Bar::Total, 409 * 0.35f);
  form->setLanguage(1);  // shows the text of the status code, replaced below
  form->SetStatusText("Download data\\maps\\kestrune.map.lzma");
  form->ShowTransfer(4'000'000, 97'000'000);
  // The wait gives the second count an elapsed time, so the saved shot shows a rate.
  QTest::qWait(300);
  form->ShowTransfer(12'300'000, 97'000'000);
  const QImage busy = window.grab().toImage();
  ASSERT_TRUE(busy.save(KESTRUNE_SCREENSHOT_DIR "/window-busy.png"));
  // The file bar ends where its width says; the track beyond it is empty.
  const QRgb filled = busy.pixel(95 + 200, 530);
  const QRgb empty = busy.pixel(95 + 300, 530);
  EXPECT_NE(filled, empty);
  EXPECT_NE(idle.pixel(95 + 300, 530), empty);                      // full at load
  // Inside Start's place (346..707, 411..475), which shows the disabled picture when busy.
  EXPECT_NE(busy.pixelColor(500, 440), idle.pixelColor(500, 440));  // the disabled Start
}

// The copies in tests/data/window must still be what this window draws (outside the labels);
// a change of the pictures or the table shows up here first.
TEST_F(WindowScreenshots, OfTheLooksTheWindowsWindowIsHeldAgainst) {
  // The new shots are saved before comparing, so a failure leaves a copy to inspect.
  const QString folder = KESTRUNE_SCREENSHOT_DIR "/reference";
  QDir().mkpath(folder);
  form->setLanguage(1);
  Show();
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.file);
    const QImage shot = Draw(look);
    ASSERT_TRUE(shot.save(folder + "/" + look.file));
    const QImage committed = Committed(look);
    // A size mismatch stops this look at once, as a pixel count would mean nothing.
    ASSERT_EQ(committed.size(), shot.size())
        << "copy " << folder.toStdString() << "/" << look.file << " to tests/data/window";
    EXPECT_TRUE(WithinAFewLevels(shot, committed, {kStatusLabel, kTransferLabel}))
        << "tests/data/window/" << look.file << " is not what the window draws now: copy "
        << folder.toStdString() << "/" << look.file;
  }
}

// The allowance is for another machine's rounding, not for a control out of place.
TEST_F(WindowScreenshots, TheComparisonAllowsAFewLevelsButNotAControlOutOfPlace) {
  form->setLanguage(1);
  Show();
  const QImage committed = Committed(kBusy);
  const std::initializer_list<QRect> labels = {kStatusLabel, kTransferLabel};

  // Only five pixels of the frame's edge, each a level or two off.
  QImage rounded = committed;  // a few blended pixels of the frame a level or two off
  for (QPoint at :
       {QPoint(28, 68), QPoint(25, 597), QPoint(1015, 597), QPoint(1013, 598), QPoint(1007, 605)}) {
    const QColor c = rounded.pixelColor(at);
    // Green moves by 2 within 0..255, one level under the allowance of 3.
    rounded.setPixelColor(
        at, QColor(c.red(), c.green() > 1 ? c.green() - 2 : c.green() + 2, c.blue(), c.alpha()));
  }
  EXPECT_TRUE(WithinAFewLevels(rounded, committed, labels));

  Look shortBar = kBusy;
  // Worked: 253.58 * 0.9 is about 228.2, leaving about 25 columns by 4 rows of track bare.
  shortBar.fileBar *= 0.9f;
  EXPECT_FALSE(WithinAFewLevels(Draw(shortBar), committed, labels)) << "a bar a tenth short";

  QWidget* cancel = window.widget(C::CancelNormal);
  // Moved, compared and moved back, as the later checks draw in this same window.
  cancel->move(cancel->pos() + QPoint(1, 0));
  EXPECT_FALSE(WithinAFewLevels(Draw(kBusy), committed, labels)) << "Cancel a pixel right";
  cancel->move(cancel->pos() - QPoint(1, 0));

  window.image(C::CancelNormal)->SetOpacity(0.9);
  EXPECT_FALSE(WithinAFewLevels(Draw(kBusy), committed, labels)) << "Cancel at 90%";
  window.image(C::CancelNormal)->SetOpacity(1);

  // With everything restored the drawn look matches again, so the failures above came from the
  // changes alone.
  EXPECT_TRUE(WithinAFewLevels(Draw(kBusy), committed, labels)) << "put back";
}

}  // namespace
}  // namespace kestrune
