/*
 * Exercises the progress sink, the event owner and the progress window against a real message
 * queue and real window handles. The sink is tested through a derived recorder, because the base
 * discards its reports and only the values arriving at the overridden setters show how the calls
 * are routed. The window tests share a fixture that sets up the settings file and the language
 * before a window is built, since the constructor picks the label and Create may read a saved
 * position. Several of them pump or post messages themselves, so the order of posting, pumping and
 * checking matters.
 */
#include "util/sys/progress.h"
#include "util/sys/progresswnd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "util/sys/profile.h"

namespace {

// ---- HxProgress -------------------------------------------------------------------

struct MaskCase {
    ULONGLONG total;
    // Zero leaves the mask unbounded. A nonzero cap is used as it is, without rounding to a power
    // of two less one: 1023 capped by 500 gives 500.
    DWORD cap;
    DWORD mask;
};

class StepMask : public ::testing::TestWithParam<MaskCase> {};

// With q = total / 127 the mask is the smallest power of two above q, less one. A q of 1000 gives
// 1024 - 1 = 1023. The cases around 64 pin "above" rather than "at least": 63 still gives 63,
// while 64 moves on to 127. A total of 0 gives the floor of 63, which a cap can still lower, here
// to 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepMask,
    ::testing::Values(MaskCase{0, 0, 63}, MaskCase{127 * 1000, 0, 1023}, MaskCase{127 * 1000, 500, 500},
                      MaskCase{127 * 62, 0, 63}, MaskCase{127 * 63, 0, 63}, MaskCase{127 * 64, 0, 127},
                      MaskCase{127ull * 1024, 0, 2047}, MaskCase{0, 10, 10},
                      MaskCase{127ull << 32, 0, 0xFFFFFFFFu},        // low word of q is 0
                      MaskCase{(127ull << 32) + 127 * 5000, 0, 8191}));  // only the low word counts

TEST_P(StepMask, SmallestPowerOfTwoAboveTheShareLessOne) {
    HxProgress sink;
    EXPECT_EQ(sink.GetStepMask(GetParam().total, GetParam().cap), GetParam().mask);
}

// Records what reaches the overridable operations.
class Recorder : public HxProgress {
public:
    // The 7 differs from the base's 0, so a test can see that SetProgress, SetPos and OffsetPos
    // hand back what the overridden SetFraction returned.
    int SetFraction(double fraction) override {
        fractions.push_back(fraction);
        return 7;
    }
    // Returning the number lets the test check that FormatItemText passes this result on to its
    // caller.
    int SetItemText(LPCWSTR text, int number) override {
        items.push_back(CString(text).ToUtf8() + "#" + std::to_string(number));
        return number;
    }
    // The three setters share one vector; the digit in front tells which of them was reached, and
    // the vector's order tells when.
    void SetText1(LPCWSTR text) override { texts.push_back("1:" + CString(text).ToUtf8()); }
    void SetText2(LPCWSTR text) override { texts.push_back("2:" + CString(text).ToUtf8()); }
    void SetText3(LPCWSTR text) override { texts.push_back("3:" + CString(text).ToUtf8()); }
    std::vector<double> fractions;
    std::vector<std::string> items, texts;
};

TEST(ProgressSink, PositionsReachTheFractionOnTheScale) {
    Recorder r;
    EXPECT_EQ(r.SetProgress(25, 100), 7);
    // From here positions are divided by 200: 50 / 200 = 0.25, then (50 + 100) / 200 = 0.75. The
    // SetProgress call above divided by its own total instead.
    r.SetScale(200.0);
    EXPECT_DOUBLE_EQ(r.GetScale(), 200.0);
    EXPECT_EQ(r.SetPos(50.0), 7);
    EXPECT_EQ(r.OffsetPos(100.0), 7);
    // The position is kept on the sink's scale, not as a fraction, so offsets add up in the
    // caller's own units.
    EXPECT_DOUBLE_EQ(r.GetPos(), 150.0);
    EXPECT_EQ(r.fractions, (std::vector<double>{0.25, 0.25, 0.75}));
    EXPECT_FALSE(r.IsCancelled());

    HxProgress base;
    EXPECT_EQ(base.SetProgress(1, 2), 0);
    EXPECT_EQ(base.SetItemText(u"x", 3), 0);
    base.SetOption(4);
    // The second value has no getter; setting it here shows that it does not overwrite the first
    // one.
    base.SetOption2(5);
    EXPECT_EQ(base.GetOption(), 4);
}

TEST(ProgressSink, FormattedTextsGoToTheirSetters) {
    Recorder r;
    // The 9 is the item number handed through to SetItemText, while the 3 belongs to the format.
    EXPECT_EQ(r.FormatItemText(9, u"%s-%d", u"item", 3), 9);
    r.FormatText1(u"a%d", 1);
    r.FormatText2(u"%s", u"b");
    r.FormatText3(u"%04X", 0xAB);
    EXPECT_EQ(r.items, std::vector<std::string>{"item-3#9"});
    EXPECT_EQ(r.texts, (std::vector<std::string>{"1:a1", "2:b", "3:00AB"}));
}

TEST(ProgressSink, LogText) {
    HxProgress sink;
    sink.SetLog(u"first %d", 1);
    sink.AppendLog(u"second %s", u"line");
    EXPECT_EQ(sink.GetLog().Str(), u"first 1\r\nsecond line");
    sink.SetLog(u"");
    EXPECT_TRUE(sink.GetLog().IsEmpty());
    // The line break goes in front of the new line, even when the log is empty, so a log begun
    // with AppendLog starts with CR LF.
    sink.AppendLog(u"x");
    EXPECT_EQ(sink.GetLog().Str(), u"\r\nx");
    sink.SetLog(nullptr);
    EXPECT_TRUE(sink.GetLog().IsEmpty());
}

// ---- HxEvent ------------------------------------------------------------------------

TEST(Event, WithoutHandleEverythingAnswersZero) {
    HxEvent e;
    // Zero is also the value of WAIT_OBJECT_0, so a caller that may hold no handle has to ask
    // GetHandle; the result of Wait cannot tell the two apart.
    EXPECT_EQ(e.Wait(0), 0u);
    EXPECT_EQ(e.Set(), 0);
    EXPECT_EQ(e.Reset(), 0);
    EXPECT_EQ(e.Pulse(), 0);
    EXPECT_EQ(e.GetHandle(), nullptr);
}

TEST(Event, WaitResetsASignalledManualEvent) {
    HxEvent e;
    ASSERT_TRUE(e.Create(TRUE, u"HxEventTest.Manual"));
    // A timeout of 10 and not 0, because Wait takes 0 as waiting for ever and the new event is not
    // signalled: a 0 here would hang the test.
    EXPECT_EQ(e.Wait(10), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(e.Set());
    // Waiting for ever is harmless here, as the event is already set and the call returns at once.
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    // The plain system call takes 0 as a poll. A manual-reset event would still be signalled after
    // an ordinary wait, so the timeout proves that Wait did the reset.
    EXPECT_EQ(WaitForSingleObject(e.GetHandle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // reset again

    // Another object opens the same event by name.
    HxEvent other;
    // Both objects hold handles of their own to one named event, so setting it through one wakes a
    // wait on the other, and closing one leaves the other usable.
    ASSERT_TRUE(other.Open(u"HxEventTest.Manual"));
    ASSERT_TRUE(other.Set());
    EXPECT_EQ(e.Wait(10), WAIT_OBJECT_0);
    other.Close();
    EXPECT_EQ(other.GetHandle(), nullptr);
    HxEvent missing;
    EXPECT_FALSE(missing.Open(u"HxEventTest.Nobody"));
}

// ---- CProgressWnd -------------------------------------------------------------------

std::u16string Text(HWND window) {
    // Larger than the 511 characters SetText lets through, so a length of 511 read back is the
    // window's limit and not this buffer's.
    WCHAR buffer[600] = {};
    GetWindowTextW(window, buffer, 600);
    return buffer;
}

RECT Rect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

// Settings in a file of the test's own, and the user's language as English.
class ProgressWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        HxProfile::InitProfile(CString::FromUtf8(m_dir.path() + "/settings.ini"));
    }

    testsupport::TempDir m_dir{"progresswnd"};
    // Set while the fixture is constructed, before a test body runs, so that the CProgressWnd
    // constructor finds it when it chooses the label.
    testsupport::ScopedEnv m_english{"ZELSV_LOCALE", "0x0409"};
};

TEST_F(ProgressWndTest, BeforeCreateNothingChanges) {
    CProgressWnd w;
    // A value other than the default, to show that SetPos without a window returns prevPos and
    // leaves it alone.
    w.prevPos = 4;
    EXPECT_EQ(w.SetPos(50), 4);
    EXPECT_EQ(w.prevPos, 4);
    EXPECT_EQ(w.SetStep(3), 1);  // the stored step
    EXPECT_EQ(w.step, 3);
    // Unlike SetStep, SetRange stores nothing without a window, so the range has to be set after
    // Create.
    w.SetRange(0, 10, 2);
    EXPECT_EQ(w.maxValue, 100);
    EXPECT_FALSE(w.MakeModal());
    EXPECT_EQ(w.cancelLabel.Str(), u" Cancel ");
}

TEST_F(ProgressWndTest, CreateLaysOutTheControlsAndCentres) {
    CProgressWnd w(nullptr, u"Copying");
    ASSERT_TRUE(IsWindow(w.m_hWnd));
    EXPECT_EQ(Text(w.m_hWnd), u"Copying");
    EXPECT_TRUE(w.IsWindowVisible());
    EXPECT_EQ(w.GetExStyle() & (WS_EX_DLGMODALFRAME | WS_EX_TOPMOST), WS_EX_DLGMODALFRAME | WS_EX_TOPMOST);
    EXPECT_EQ(Text(w.cancelButton.m_hWnd), u" Cancel ");
    EXPECT_EQ(GetParent(w.textCtrl.m_hWnd), w.m_hWnd);
    EXPECT_TRUE(w.percentCtrl.IsWindowVisible());
    EXPECT_TRUE(w.cancelButton.IsWindowVisible());

    // The interface font is 12 pixels high with characters 6 wide: the text
    // line is 12 high, the button holds " Cancel " and two blanks.
    RECT client{};
    w.GetClientRect(&client);
    // 410 is the text width of 390 and a margin of 10 on each side. 88 is two text lines of 12,
    // the button of 24 and four margins of 10.
    EXPECT_EQ(client.right, 410);
    EXPECT_EQ(client.bottom, 88);
    RECT frame = Rect(w.m_hWnd);
    // Border and caption add 6 across and 26 down to the client area.
    EXPECT_EQ(frame.right - frame.left, 416);
    EXPECT_EQ(frame.bottom - frame.top, 114);
    EXPECT_EQ(frame.left, (1920 - 416) / 2);
    EXPECT_EQ(frame.top, (1080 - 114) / 2);

    POINT origin{0, 0};
    ClientToScreen(w.m_hWnd, &origin);
    // Turns a control's screen rectangle into client coordinates of the window, the ones
    // LayoutControls computes in.
    auto local = [&](HWND control) {
        RECT r = Rect(control);
        return std::vector<LONG>{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
    };
    EXPECT_EQ(local(w.textCtrl.m_hWnd), (std::vector<LONG>{10, 10, 400, 22}));
    EXPECT_EQ(local(w.percentCtrl.m_hWnd), (std::vector<LONG>{10, 32, 400, 44}));
    // Ten characters of 6 are 60, and 4 * 2 + 6 more make 74 wide; 12 + 3 * 2 + 6 make 24 high.
    // The right edge lines up with the text at 400.
    EXPECT_EQ(local(w.cancelButton.m_hWnd), (std::vector<LONG>{326, 54, 400, 78}));
    // The bar is 2 lower at the top and 2 higher at the bottom than the button, and stops 10
    // before it.
    EXPECT_EQ(local(w.progressCtrl.m_hWnd), (std::vector<LONG>{10, 56, 316, 76}));
}

TEST_F(ProgressWndTest, HiddenPartsAndTheJapaneseLabel) {
    // Must come before the window object, whose constructor reads the language once.
    testsupport::ScopedEnv japanese("ZELSV_LOCALE", "0x0411");
    CProgressWnd w;
    // Create reads these flags, so the test uses the default constructor; the one taking a title
    // would already have created the window.
    w.showCancelButton = FALSE;
    w.showPercent = FALSE;
    w.showProgressBar = FALSE;
    w.noTopmost = TRUE;
    ASSERT_TRUE(w.Create(nullptr, u"t"));
    EXPECT_EQ(w.cancelLabel.Str(), u" キャンセル ");
    EXPECT_FALSE(w.cancelButton.IsWindowVisible());
    EXPECT_FALSE(w.percentCtrl.IsWindowVisible());
    EXPECT_FALSE(w.progressCtrl.IsWindowVisible());
    EXPECT_TRUE(w.textCtrl.IsWindowVisible());
    EXPECT_EQ(w.GetExStyle() & WS_EX_TOPMOST, 0u);
}

TEST_F(ProgressWndTest, PositionPercentAndSteps) {
    CProgressWnd w(nullptr, u"t", TRUE);
    EXPECT_EQ(w.progressCtrl.GetStyle() & PBS_SMOOTH, PBS_SMOOTH);
    w.SetRange(0, 100, 5);
    EXPECT_EQ(w.SetPos(50), 0);
    EXPECT_EQ(Text(w.percentCtrl.m_hWnd), u"50%");
    EXPECT_EQ(w.progressCtrl.GetPos(), 50);
    // Returns the position before the step, 50, and moves on by the step of 5 that SetRange
    // stored.
    EXPECT_EQ(w.Step(), 50);
    EXPECT_EQ(w.prevPos, 55);
    EXPECT_EQ(w.OffsetPos(-20), 55);
    EXPECT_EQ(Text(w.percentCtrl.m_hWnd), u"35%");
    EXPECT_EQ(w.SetStep(7), 5);

    w.SetRange(200, 600);
    w.SetPos(301);  // 25.25 % rounds to 25
    EXPECT_EQ(Text(w.percentCtrl.m_hWnd), u"25%");

    // A range wider than the 32-bit span: the percentage is still exact.
    w.SetRange(-2000000000, 2000000000);
    w.SetPos(0);
    EXPECT_EQ(Text(w.percentCtrl.m_hWnd), u"50%");
    // 99.999999975 % rounds up, so 100% can appear just before the end is reached.
    w.SetPos(1999999999);
    EXPECT_EQ(Text(w.percentCtrl.m_hWnd), u"100%");

    // An empty range shows 0 % instead of dividing by zero. The last percentage was 100, so the
    // text does change.
    w.SetRange(10, 10);
    w.SetPos(10);
    EXPECT_EQ(w.prevPercent, 0);
    EXPECT_EQ(Text(w.percentCtrl.m_hWnd), u"0%");

    w.SetText(u"File %d of %s", 3, u"9");
    EXPECT_EQ(Text(w.textCtrl.m_hWnd), u"File 3 of 9");
    std::u16string longText(600, u'a');
    w.SetText(u"%s", longText.c_str());
    EXPECT_EQ(Text(w.textCtrl.m_hWnd).size(), 511u);

    w.Hide();
    EXPECT_FALSE(w.IsWindowVisible());
    w.SetPos(10);  // shows the window again
    EXPECT_TRUE(w.IsWindowVisible());
}

TEST_F(ProgressWndTest, CancelButtonAndClear) {
    CProgressWnd w(nullptr, u"t");
    w.SetText(u"busy");
    w.SetPos(30);
    // The click makes the button send its command to the parent, which ends in OnCancel; no
    // message loop is needed.
    w.cancelButton.SendMessage(BM_CLICK);
    EXPECT_TRUE(w.cancelled);
    w.Clear();
    EXPECT_FALSE(w.cancelled);
    EXPECT_EQ(w.prevPos, 0);
    EXPECT_EQ(Text(w.textCtrl.m_hWnd), u"");
    EXPECT_EQ(w.progressCtrl.GetPos(), 0);
}

TEST_F(ProgressWndTest, ProcessMessagesSeesEscapeAndClicksOnTheButton) {
    CProgressWnd w(nullptr, u"t");
    PostMessageW(w.m_hWnd, WM_CHAR, VK_ESCAPE, 0);
    // This call also removes the message from the queue, so the second Escape is the one that
    // cancels.
    w.ProcessMessages(FALSE);
    EXPECT_FALSE(w.cancelled);
    PostMessageW(w.m_hWnd, WM_CHAR, VK_ESCAPE, 0);
    w.ProcessMessages(TRUE);
    EXPECT_TRUE(w.cancelled);

    // ProcessMessages handles nothing while `cancelled` is set, so it has to be cleared before
    // each new round.
    w.cancelled = FALSE;
    // Clicks are compared with the button's rectangle only when the window is modal.
    ASSERT_TRUE(w.MakeModal());
    PostMessageW(w.textCtrl.m_hWnd, WM_LBUTTONUP, 0, MAKELONG(3, 3));  // not on the button
    w.ProcessMessages(TRUE);
    EXPECT_FALSE(w.cancelled);
    EXPECT_EQ(GetFocus(), w.m_hWnd);
    PostMessageW(w.cancelButton.m_hWnd, WM_LBUTTONUP, 0, MAKELONG(3, 3));
    w.ProcessMessages(TRUE);
    EXPECT_TRUE(w.cancelled);

    // A quit request is put back for the caller's own loop.
    w.cancelled = FALSE;
    PostQuitMessage(3);
    w.ProcessMessages(TRUE);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    // The request is posted anew with exit code 0, so the 3 given above does not survive.
    EXPECT_EQ(msg.wParam, 0u);
}

TEST_F(ProgressWndTest, ModalDisablesTheOwnerUntilDestroyed) {
    CWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, AfxRegisterWndClass(0), u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200,
                               nullptr, nullptr));
    CProgressWnd w(&owner, u"t");
    EXPECT_EQ(GetWindow(w.m_hWnd, GW_OWNER), owner.m_hWnd);
    ASSERT_TRUE(w.MakeModal());
    EXPECT_FALSE(owner.IsWindowEnabled());
    EXPECT_TRUE(w.IsWindowEnabled());
    // The walk went from the popup to its owner, which has no parent of its own and so became the
    // window to disable.
    EXPECT_EQ(w.disabledWindow->m_hWnd, owner.m_hWnd);
    w.DestroyWindow();
    EXPECT_FALSE(w.modal);
    EXPECT_TRUE(owner.IsWindowEnabled());

    // Without an owner the window itself is the one disabled, then enabled.
    CProgressWnd alone(nullptr, u"t");
    ASSERT_TRUE(alone.MakeModal());
    EXPECT_EQ(alone.disabledWindow, &alone);
    EXPECT_TRUE(alone.IsWindowEnabled());
}

TEST_F(ProgressWndTest, PositionIsKeptInTheSettings) {
    {
        CProgressWnd w;
        w.persistPosition = TRUE;
        ASSERT_TRUE(w.Create(nullptr, u"t"));  // nothing saved yet: centred
        EXPECT_EQ(Rect(w.m_hWnd).left, (1920 - 416) / 2);
        w.SetWindowPos(nullptr, 40, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }  // destroyed: the position is saved
    EXPECT_EQ(HxProfile::GetProfileInt(u"Settings", u"X", -1), 40);
    EXPECT_EQ(HxProfile::GetProfileInt(u"Settings", u"Y", -1), 60);
    {
        CProgressWnd w;
        w.persistPosition = TRUE;
        ASSERT_TRUE(w.Create(nullptr, u"t"));
        EXPECT_EQ(Rect(w.m_hWnd).left, 40);
        EXPECT_EQ(Rect(w.m_hWnd).top, 60);
        // Keeps the destructor from writing the position once more.
        w.persistPosition = FALSE;
    }
    // Y is still the valid 60; one coordinate off the screen is enough to centre the window.
    HxProfile::WriteProfileInt(u"Settings", u"X", 5000);  // off the screen
    CProgressWnd w;
    w.persistPosition = TRUE;
    ASSERT_TRUE(w.Create(nullptr, u"t"));
    EXPECT_EQ(Rect(w.m_hWnd).left, (1920 - 416) / 2);
}

TEST_F(ProgressWndTest, CloseAfterDestroysAndDeletesTheObject) {
    struct Tracked : CProgressWnd {
        explicit Tracked(bool* gone) : m_gone(gone) {}
        ~Tracked() override { *m_gone = true; }
        bool* m_gone;
    };
    bool gone = false;
    // On the heap, because PostNcDestroy deletes an object whose autoDelete is set.
    auto* w = new Tracked(&gone);
    ASSERT_TRUE(w->Create(nullptr, u"t"));
    // Copied now, since the object must not be touched once the timer has fired.
    HWND window = w->m_hWnd;
    w->CloseAfter(1);
    EXPECT_TRUE(w->autoDelete);
    // Pump until the timer has closed the window (bounded, not timed).
    ULONGLONG limit = GetTickCount64() + 10000;
    // WM_TIMER arrives only through the message queue, so the window closes during this
    // dispatching. The 10 seconds bound a failure; the timer itself takes one.
    while (!gone && GetTickCount64() < limit) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        else
            Sleep(20);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(ProgressWndTest, DestructorDestroysTheWindow) {
    HWND window;
    {
        CProgressWnd w(nullptr, u"t");
        window = w.m_hWnd;
        ASSERT_TRUE(IsWindow(window));
    }
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
