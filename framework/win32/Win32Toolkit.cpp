/*
 * Implements the Windows backend of the toolkit seam. Each model form and control gets a native
 * window through a TWin32Peer, which stores itself in the window's user data so that the window
 * procedures can find the model control again. A hidden message-only window receives timer ticks
 * and the wake message that other threads post, and runs the queued synchronised calls; the loops
 * also run them after every dispatched message. Fonts and brushes are created once per key and
 * kept in Impl until the toolkit is destroyed. Main-window hooks live in a locked global list and
 * see each message of the application's main form before the form's own handling does.
 */
#include "framework/win32/Win32Toolkit.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/Controls.h"
#include "framework/ExtCtrls.h"
#include "framework/Forms.h"
#include "framework/Thread.h"
#include "framework/win32/WindowHook.h"

#include <windows.h>
// after windows.h
#include <commctrl.h>

// The seam's own names, not the system's A/W macros.
#undef MessageBox

namespace {

// Registered once by the constructor: one class for every form window, one for the hidden
// message-only window.
constexpr wchar_t kFormClass[] = L"QuorvaltineForm";
constexpr wchar_t kMessageClass[] = L"QuorvaltineMessages";
// Posted to the message window: run the queued synchronised calls.
constexpr UINT kWakeMessage = WM_APP + 1;
// Room for the entries of the opened drop-down list.
constexpr int kDropDownItems = 8;

// Empty text returns at once, before any conversion call is made.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  // The program's texts are UTF-8; anything else is taken in the ANSI code
  // page rather than dropped.
  UINT cp = CP_UTF8;
  // This first call only measures. With MB_ERR_INVALID_CHARS it returns 0 on malformed UTF-8,
  // which selects the ANSI fallback.
  int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) {
    cp = CP_ACP;
    n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  }
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  // The second pass writes exactly the n characters that the chosen code page measured.
  MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A system colour is looked up through GetSysColor. Any other value keeps only its low 24 RGB
// bits.
COLORREF ResolveColor(TColor c) {
  if (IsSystemColor(c)) return GetSysColor(SystemColorIndex(c));
  return static_cast<COLORREF>(c & 0x00FFFFFF);
}

// g_hookMu guards both g_hooks and g_nextHook. The vector keeps insertion order, so hooks run in
// the order they were added.
std::mutex g_hookMu;
std::vector<std::pair<int, TMainWindowHook>> g_hooks;
int g_nextHook = 1;

// Whether a hook has handled a message of the main window. The hooks of
// this moment, each called only while it is still there: a hook may remove
// others (their owners may be gone) or add new ones. Ids are never used
// twice.
bool RunHooks(UINT msg, WPARAM wp, LPARAM lp) {
  // Only the ids are taken under the lock. Hooks added during this run are not called until the
  // next message.
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    ids.reserve(g_hooks.size());
    for (const auto& entry : g_hooks) ids.push_back(entry.first);
  }
  for (int id : ids) {
    // A copy, called without the lock: the hook may add or remove hooks,
    // itself included.
    TMainWindowHook fn;
    {
      // Each id is looked up again. One removed by an earlier hook finds nothing, leaves fn empty
      // and is skipped.
      std::lock_guard<std::mutex> lock(g_hookMu);
      for (const auto& entry : g_hooks)
        if (entry.first == id) {
          fn = entry.second;
          break;
        }
    }
    // The first hook that returns true stops the rest, and FormProc then returns 0 without its own
    // handling.
    if (fn && fn(msg, static_cast<std::uintptr_t>(wp), static_cast<std::intptr_t>(lp))) return true;
  }
  return false;
}

}  // namespace

// The per-toolkit state: module instance, message window, quit flag, timers and the GDI caches.
// Apart from wakePosted, it is used on the UI thread.
struct TWin32Toolkit::Impl {
  HINSTANCE instance = nullptr;
  HWND messageWindow = nullptr;
  bool quit = false;
  // Collapses any number of wakes into one posted message until MessageProc clears it.
  std::atomic<bool> wakePosted{false};
  // Timers are mapped both ways: by id for the WM_TIMER lookup, and by TTimer for StopTimer.
  std::map<UINT_PTR, TTimer*> timers;
  std::map<TTimer*, UINT_PTR> timerIds;
  UINT_PTR nextTimerId = 1;
  // Fonts are keyed by name, scaled height and bold. Colour is not part of the key because text
  // colour is set on the DC instead.
  std::map<std::tuple<std::string, int, bool>, HFONT> fonts;
  std::map<COLORREF, HBRUSH> brushes;

  // Reads the screen's vertical pixels per inch on each call. A non-positive answer falls back to
  // the design value of 96.
  int Ppi() {
    HDC dc = GetDC(nullptr);
    int ppi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    return ppi > 0 ? ppi : kDesignPixelsPerInch;
  }
  // For example, 75 design pixels at 144 ppi gives 10800 + 48 = 10848, and 10848 / 96 = 113.
  int Scale(int v) { return ScaleToPpi(v, Ppi()); }

  HFONT Font(const TFont& f) {
    int height = Scale(f.Height);
    auto key = std::make_tuple(f.Name, height, f.Bold);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    HFONT h = CreateFontA(height, 0, 0, 0, f.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, f.Name.c_str());
    fonts[key] = h;
    return h;
  }

  HBRUSH Brush(TColor c) {
    COLORREF rgb = ResolveColor(c);
    auto it = brushes.find(rgb);
    if (it != brushes.end()) return it->second;
    HBRUSH b = CreateSolidBrush(rgb);
    brushes[rgb] = b;
    return b;
  }

  // exchange returns the previous flag, so only the first wake since the last handled one posts a
  // message.
  void PostWake() {
    if (!wakePosted.exchange(true)) PostMessageW(messageWindow, kWakeMessage, 0, 0);
  }
};

namespace {

// Set by the constructor and cleared by the destructor. The free window procedures reach the
// toolkit only through this pointer.
TWin32Toolkit::Impl* g_impl = nullptr;

class TWin32Peer final : public IControlPeer {
 public:
  TWin32Peer(TWin32Toolkit::Impl& tk, TControl& c, HWND hwnd) : tk_(tk), c_(c), hwnd_(hwnd) {
    // Lets PeerOf map the window back to this peer.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  // The user data is cleared before DestroyWindow, so messages sent during destruction find no
  // peer and go to DefWindowProcW.
  ~TWin32Peer() override {
    // A child's window has gone with its form's window already.
    if (IsWindow(hwnd_) && reinterpret_cast<TWin32Peer*>(GetWindowLongPtrW(hwnd_, GWLP_USERDATA)) == this) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  HWND Handle() const { return hwnd_; }
  TControl& Control() const { return c_; }

  // Places a child in its form's client area. Children of a group box are
  // windows of the form itself, offset by the group box position, so the
  // form receives all their notifications.
  void Place() {
    // A form's window is placed with its unscaled model bounds. Only children are scaled.
    if (c_.Kind() == TControlKind::Form) {
      SetWindowPos(hwnd_, nullptr, c_.Left(), c_.Top(), c_.Width(), c_.Height(),
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return;
    }
    // Offsets of the enclosing non-form controls are summed. A button at (8,16) inside a group box
    // at (10,20) lands at (18,36) before scaling.
    int x = c_.Left(), y = c_.Top();
    for (TControl* p = c_.Parent(); p != nullptr && p->Kind() != TControlKind::Form; p = p->Parent()) {
      x += p->Left();
      y += p->Top();
    }
    // A combo box window also covers its opened list. For example, height 21 and item height 15 at
    // 96 ppi give 21 + 15 * 8 = 141.
    int h = tk_.Scale(c_.Height());
    if (c_.Kind() == TControlKind::ComboBox)
      h += tk_.Scale(static_cast<TComboBox&>(c_).ItemHeight()) * kDropDownItems;
    SetWindowPos(hwnd_, nullptr, tk_.Scale(x), tk_.Scale(y), tk_.Scale(c_.Width()), h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void ApplyItems() {
    auto& cb = static_cast<TComboBox&>(c_);
    // The list is rebuilt from scratch, then the model's selection is restored. An index of -1
    // leaves nothing selected.
    SendMessageW(hwnd_, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : cb.Items())
      SendMessageW(hwnd_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(item).c_str()));
    SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(cb.ItemIndex()), 0);
  }

  void ApplyPosition() {
    auto& pb = static_cast<TProgressBar&>(c_);
    // The 32-bit range message takes the low bound in wParam and the high bound in lParam.
    SendMessageW(hwnd_, PBM_SETRANGE32, static_cast<WPARAM>(pb.Min()), static_cast<LPARAM>(pb.Max()));
    SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(pb.Position()), 0);
  }

  // Every property of the model, once the window exists.
  void ApplyAll() {
    if (c_.Kind() != TControlKind::Form) Place();
    Changed(TChange::Font);
    Changed(TChange::Enabled);
    switch (c_.Kind()) {
      case TControlKind::ComboBox:
        SendMessageW(hwnd_, CB_SETITEMHEIGHT, 0, tk_.Scale(static_cast<TComboBox&>(c_).ItemHeight()));
        ApplyItems();
        break;
      case TControlKind::ProgressBar:
        ApplyPosition();
        break;
      default:
        break;
    }
  }

  void Changed(TChange what) override {
    switch (what) {
      case TChange::Bounds:
        Place();
        // Moving a group box moves what it holds.
        for (TControl* child : c_.Children())
          if (auto* p = dynamic_cast<TWin32Peer*>(child->Peer())) p->Changed(TChange::Bounds);
        break;
      case TChange::Text:
        // A drop-down-list combo box has no edit field, so its caption is not set.
        if (c_.Kind() != TControlKind::ComboBox || !static_cast<TComboBox&>(c_).DropDownList())
          SetWindowTextW(hwnd_, Widen(c_.Caption()).c_str());
        break;
      case TChange::Color:
        // Erasing makes WM_ERASEBKGND and the WM_CTLCOLOR handlers repaint with the model's
        // current colour.
        InvalidateRect(hwnd_, nullptr, TRUE);
        break;
      case TChange::Font:
        // A form's own font is not sent; only its controls take one.
        if (c_.Kind() != TControlKind::Form)
          SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(tk_.Font(c_.Font())), TRUE);
        break;
      case TChange::Enabled:
        EnableWindow(hwnd_, c_.Enabled() ? TRUE : FALSE);
        break;
      case TChange::Visible:
        ShowWindow(hwnd_, c_.Visible() ? SW_SHOW : SW_HIDE);
        break;
      case TChange::Items:
        ApplyItems();
        break;
      case TChange::ItemIndex:
        SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(static_cast<TComboBox&>(c_).ItemIndex()), 0);
        break;
      case TChange::Position:
        if (c_.Kind() == TControlKind::ProgressBar) ApplyPosition();
        break;
      case TChange::Repaint:
        RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        break;
    }
  }

 private:
  TWin32Toolkit::Impl& tk_;
  TControl& c_;
  HWND hwnd_;
};

// Returns nullptr for a null handle and for a window whose user data holds no peer.
TWin32Peer* PeerOf(HWND hwnd) {
  return hwnd != nullptr ? reinterpret_cast<TWin32Peer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) : nullptr;
}

// The colours of a static control or group box, painted by its form.
LRESULT ControlColor(HDC dc, HWND control) {
  TWin32Peer* peer = PeerOf(control);
  if (peer == nullptr || g_impl == nullptr) return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  TControl& c = peer->Control();
  // A control that takes its parent's colour shows the background beneath.
  const TControl* from = &c;
  while (from->ParentColor() && from->Parent() != nullptr) from = from->Parent();
  TColor color = from->Color();
  SetTextColor(dc, c.Enabled() ? ResolveColor(c.Font().Color) : GetSysColor(COLOR_GRAYTEXT));
  SetBkColor(dc, ResolveColor(color));
  return reinterpret_cast<LRESULT>(g_impl->Brush(color));
}

LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TWin32Peer* self = PeerOf(hwnd);
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  auto& form = static_cast<TForm&>(self->Control());
  // The hooks run only for the application's main form.
  if (Application != nullptr && Application->MainForm() == &form && RunHooks(msg, wp, lp)) return 0;
  switch (msg) {
    case WM_CLOSE:
      // The model decides whether the form closes. DefWindowProcW is skipped, so the window is not
      // destroyed here.
      GuardedDispatch([&] { form.Close(); });
      return 0;
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd, &r);
      // Fills the whole client area with the form colour and returns 1, meaning the background has
      // been erased. Without WS_CLIPCHILDREN this also paints inside group boxes.
      FillRect(reinterpret_cast<HDC>(wp), &r, g_impl->Brush(form.Color()));
      return 1;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return ControlColor(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp));
    case WM_COMMAND: {
      // Control notifications carry the control's window in lp. Other WM_COMMANDs find no peer and
      // go to DefWindowProcW.
      TWin32Peer* peer = PeerOf(reinterpret_cast<HWND>(lp));
      if (peer == nullptr) break;
      TControl& c = peer->Control();
      if (c.Kind() == TControlKind::Button && HIWORD(wp) == BN_CLICKED) {
        GuardedDispatch([&] { static_cast<TButton&>(c).DoUserClick(); });
        return 0;
      }
      if (c.Kind() == TControlKind::ComboBox && HIWORD(wp) == CBN_SELCHANGE) {
        // The new selection is read before dispatch, so the handler gets the index the user
        // picked.
        int i = static_cast<int>(SendMessageW(peer->Handle(), CB_GETCURSEL, 0, 0));
        GuardedDispatch([&] { static_cast<TComboBox&>(c).DoUserSelect(i); });
        return 0;
      }
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK MessageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (g_impl != nullptr) {
    if (msg == kWakeMessage) {
      // The flag is cleared before the calls run, so a call queued during this run posts a fresh
      // wake.
      g_impl->wakePosted = false;
      GuardedDispatch([] { CheckSynchronize(); });
      return 0;
    }
    if (msg == WM_TIMER) {
      // Ids are never reused, so a tick that is still queued for a stopped timer finds nothing
      // here.
      auto it = g_impl->timers.find(static_cast<UINT_PTR>(wp));
      // The tick hands what its handler throws to the application itself.
      if (it != g_impl->timers.end()) it->second->DispatchTick();
      // Timer ticks also drain the synchronised calls.
      GuardedDispatch([] { CheckSynchronize(); });
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

struct ControlClass {
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

// Maps a control kind to its system class and styles. A panel gets a static edge unless its outer
// bevel is None. Forms go through ShowForm, so they throw here.
ControlClass ClassFor(TControl& c) {
  switch (c.Kind()) {
    case TControlKind::GroupBox:
      return {L"BUTTON", BS_GROUPBOX, 0};
    case TControlKind::ProgressBar:
      return {PROGRESS_CLASSW, static_cast<TProgressBar&>(c).Smooth() ? DWORD(PBS_SMOOTH) : DWORD(0), 0};
    case TControlKind::Panel: {
      DWORD ex = static_cast<TPanel&>(c).BevelOuter() == TBevelCut::None ? 0 : WS_EX_STATICEDGE;
      return {L"STATIC", SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, ex};
    }
    case TControlKind::Label:
      return {L"STATIC", SS_LEFT | SS_NOPREFIX, 0};
    case TControlKind::ComboBox: {
      DWORD style = static_cast<TComboBox&>(c).DropDownList() ? CBS_DROPDOWNLIST : CBS_DROPDOWN;
      return {L"COMBOBOX", style | WS_VSCROLL | (c.TabStop() ? DWORD(WS_TABSTOP) : DWORD(0)), 0};
    }
    case TControlKind::Button:
      return {L"BUTTON", BS_PUSHBUTTON | (c.TabStop() ? DWORD(WS_TABSTOP) : DWORD(0)), 0};
    case TControlKind::Form:
      break;
  }
  throw std::logic_error("no window class for this control");
}

// Recurses through the whole tree and creates windows only for controls that have no peer yet, so
// showing a form again adds just the new controls. Every window is a child of the form itself.
void CreateChildren(TWin32Toolkit::Impl& tk, TControl& parent, HWND form, std::vector<HWND>& groupBoxes) {
  for (TControl* c : parent.Children()) {
    if (c->Peer() == nullptr) {
      ControlClass cls = ClassFor(*c);
      DWORD style = WS_CHILD | WS_CLIPSIBLINGS | cls.style | (c->Visible() ? WS_VISIBLE : 0);
      std::wstring text = c->Kind() == TControlKind::ComboBox ? std::wstring() : Widen(c->Caption());
      // Created with zero size; ApplyAll then places it and applies its properties.
      HWND h = CreateWindowExW(cls.exStyle, cls.className, text.c_str(), style, 0, 0, 0, 0, form, nullptr,
                               tk.instance, nullptr);
      if (h == nullptr) throw std::runtime_error("cannot create a control window");
      auto peer = std::make_unique<TWin32Peer>(tk, *c, h);
      // The raw pointer stays valid after ownership moves into the control.
      TWin32Peer* raw = peer.get();
      c->SetPeer(std::move(peer));
      raw->ApplyAll();
      if (c->Kind() == TControlKind::GroupBox) groupBoxes.push_back(h);
    }
    CreateChildren(tk, *c, form, groupBoxes);
  }
}

}  // namespace

TWin32Toolkit::TWin32Toolkit() : impl_(std::make_unique<Impl>()) {
  // The window procedures share the single g_impl, which is only set at the end, so a constructor
  // that throws leaves none installed.
  if (g_impl != nullptr) throw std::logic_error("one Windows toolkit per process");
  impl_->instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = MessageProc;
  wc.hInstance = impl_->instance;
  wc.lpszClassName = kMessageClass;
  RegisterClassExW(&wc);
  impl_->messageWindow =
      CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, impl_->instance, nullptr);
  if (impl_->messageWindow == nullptr) throw std::runtime_error("cannot create the message window");

  WNDCLASSEXW fc{};
  fc.cbSize = sizeof fc;
  fc.lpfnWndProc = FormProc;
  fc.hInstance = impl_->instance;
  fc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // Class brushes take a system colour index plus one.
  fc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  fc.lpszClassName = kFormClass;
  RegisterClassExW(&fc);
  g_impl = impl_.get();
}

// Timers are killed and the message window destroyed before g_impl is cleared. The cached GDI
// objects are deleted last.
TWin32Toolkit::~TWin32Toolkit() {
  for (auto& [id, t] : impl_->timers) KillTimer(impl_->messageWindow, id);
  DestroyWindow(impl_->messageWindow);
  g_impl = nullptr;
  for (auto& [key, f] : impl_->fonts) DeleteObject(f);
  for (auto& [rgb, b] : impl_->brushes) DeleteObject(b);
}

void TWin32Toolkit::ShowForm(TForm& form) {
  Impl& tk = *impl_;
  if (form.Peer() == nullptr) {
    // Centres only when the window is first created. For example, a 1920-wide screen and a
    // 400-wide form give a left edge of 760.
    if (form.Position() == TPosition::ScreenCenter)
      form.SetBounds((GetSystemMetrics(SM_CXSCREEN) - form.Width()) / 2,
                     (GetSystemMetrics(SM_CYSCREEN) - form.Height()) / 2, form.Width(), form.Height());
    // No WS_CLIPCHILDREN: the form paints the inside of its group boxes.
    DWORD style = 0;
    // A fixed border has no sizing frame. MinimizeOnly drops the maximize box.
    if (form.FixedBorder())
      style |= WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU |
               (form.MinimizeOnly() ? WS_MINIMIZEBOX : WS_MAXIMIZEBOX | WS_MINIMIZEBOX);
    else
      style |= WS_OVERLAPPEDWINDOW;
    // Created hidden; it is shown below only if the model form is visible.
    HWND h = CreateWindowExW(0, kFormClass, Widen(form.Caption()).c_str(), style, form.Left(), form.Top(),
                             form.Width(), form.Height(), nullptr, nullptr, tk.instance, nullptr);
    if (h == nullptr) throw std::runtime_error("cannot create the window");
    // Big and small icons are loaded from the module's resources by IconName, at the system's
    // sizes. Either one may be missing.
    if (!form.IconName().empty()) {
      std::wstring name = Widen(form.IconName());
      auto big = LoadImageW(tk.instance, name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                            GetSystemMetrics(SM_CYICON), 0);
      auto smallIcon = LoadImageW(tk.instance, name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                  GetSystemMetrics(SM_CYSMICON), 0);
      if (big != nullptr) SendMessageW(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
      if (smallIcon != nullptr) SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
    }
    form.SetPeer(std::make_unique<TWin32Peer>(tk, form, h));
  }
  auto* peer = static_cast<TWin32Peer*>(form.Peer());
  std::vector<HWND> groupBoxes;
  CreateChildren(tk, form, peer->Handle(), groupBoxes);
  // A group box lies beneath the controls it frames.
  for (HWND g : groupBoxes)
    SetWindowPos(g, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (form.Visible()) {
    ShowWindow(peer->Handle(), SW_SHOW);
    UpdateWindow(peer->Handle());
  }
}

void TWin32Toolkit::HideForm(TForm& form) {
  if (auto* peer = static_cast<TWin32Peer*>(form.Peer())) ShowWindow(peer->Handle(), SW_HIDE);
}

// Synchronised calls run once before the first wait and after each dispatched message. GetMessageW
// returns 0 on WM_QUIT and -1 on error; either ends the loop.
void TWin32Toolkit::RunLoop() {
  Impl& tk = *impl_;
  GuardedDispatch([] { CheckSynchronize(); });
  MSG msg;
  while (!tk.quit) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    GuardedDispatch([] { CheckSynchronize(); });
  }
}

void TWin32Toolkit::Quit() {
  // Only the flag ends RunLoop. The posted message gets GetMessageW to return so the flag is
  // checked.
  impl_->quit = true;
  // Wakes a loop that waits for a message.
  PostMessageW(impl_->messageWindow, WM_NULL, 0, 0);
}

void TWin32Toolkit::ProcessMessages() {
  MSG msg;
  GuardedDispatch([] { CheckSynchronize(); });
  // PeekMessageW with PM_REMOVE never waits. A WM_QUIT seen here sets quit, so an outer RunLoop
  // ends as well.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      impl_->quit = true;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    GuardedDispatch([] { CheckSynchronize(); });
  }
}

void TWin32Toolkit::WakeMainThread() { impl_->PostWake(); }

void TWin32Toolkit::StartTimer(TTimer& timer, int intervalMs) {
  Impl& tk = *impl_;
  // Restarting replaces the old id, so a timer never holds two ids.
  StopTimer(timer);
  // Ids are never reused, so a tick still queued for a stopped timer
  // reaches no other one.
  UINT_PTR id = tk.nextTimerId++;
  // A failed SetTimer throws before either map is changed.
  if (SetTimer(tk.messageWindow, id, static_cast<UINT>(intervalMs), nullptr) == 0)
    throw std::runtime_error("cannot start a timer");
  tk.timers[id] = &timer;
  tk.timerIds[&timer] = id;
}

void TWin32Toolkit::StopTimer(TTimer& timer) {
  Impl& tk = *impl_;
  auto it = tk.timerIds.find(&timer);
  // Stopping a timer that is not running does nothing.
  if (it == tk.timerIds.end()) return;
  KillTimer(tk.messageWindow, it->second);
  tk.timers.erase(it->second);
  tk.timerIds.erase(it);
}

namespace {

// The owner of a box: the main window while it shows, else the whole
// thread's windows are disabled while it is open.
std::pair<HWND, UINT> BoxOwner() {
  if (Application != nullptr && Application->MainForm() != nullptr) {
    if (auto* peer = static_cast<TWin32Peer*>(Application->MainForm()->Peer()))
      if (IsWindowVisible(peer->Handle())) return {peer->Handle(), 0};
  }
  return {nullptr, MB_TASKMODAL};
}

}  // namespace

void TWin32Toolkit::MessageBox(const std::string& text, const std::string& title, TMsgBoxKind kind) {
  auto [owner, modality] = BoxOwner();
  UINT icon = kind == TMsgBoxKind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
  // The box's own modal loop keeps dispatching timers and posted wake-ups.
  MessageBoxW(owner, Widen(text).c_str(), Widen(title).c_str(), MB_OK | icon | modality);
}

void TWin32Toolkit::ShowExceptionBox(const std::string& message) {
  // Titled with the program's name, as the standard box is.
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring title = path;
  std::size_t slash = title.find_last_of(L"\\/");
  if (slash != std::wstring::npos) title.erase(0, slash + 1);
  std::size_t dot = title.rfind(L'.');
  if (dot != std::wstring::npos) title.erase(dot);
  auto [owner, modality] = BoxOwner();
  MessageBoxW(owner, Widen(message).c_str(), title.c_str(), MB_OK | MB_ICONERROR | modality);
}

int TWin32Toolkit::PixelsPerInch() { return impl_->Ppi(); }

// Returns 0 for a control without a Win32 peer, for instance before its form has been shown.
std::uintptr_t TWin32Toolkit::WindowHandle(const TControl& control) {
  auto* peer = dynamic_cast<TWin32Peer*>(control.Peer());
  return peer != nullptr ? reinterpret_cast<std::uintptr_t>(peer->Handle()) : 0;
}

// Ids come from a counter that never goes back, so a removed id cannot match a later hook.
int AddMainWindowHook(TMainWindowHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  int id = g_nextHook++;
  g_hooks.emplace_back(id, std::move(hook));
  return id;
}

// An unknown or already removed id is ignored.
void RemoveMainWindowHook(int id) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  for (auto it = g_hooks.begin(); it != g_hooks.end(); ++it)
    if (it->first == id) {
      g_hooks.erase(it);
      return;
    }
}

// Returns 0 while there is no application or main form, or while the main form has no window yet.
std::uintptr_t MainWindowHandle() {
  if (Application == nullptr || Application->MainForm() == nullptr) return 0;
  return TWin32Toolkit::WindowHandle(*Application->MainForm());
}
