/*
 * Connects the dialog controls of the four settings pages to the model functions in kvc, which
 * load, check and store the data. Window messages reach a page through the CPropertyPage virtuals;
 * the page reads its controls, calls the model and shows the result or a message box. The
 * Permissions page also keeps the loaded entries in memory, in the same order as the rows of its
 * list, and refills the list whenever that order or content changes. The other pages keep no copy
 * of the model's data.
 */
#include "cpanel/win/pages.h"

#include "cpanel/model/about_page.h"
#include "cpanel/model/port_page.h"
#include "cpanel/win/resource.h"

namespace kvw {

namespace {

// Failures show the model's message; a failed write shows "Update Error".
std::string failureText(const kvc::Result& result) {
  if (result.message.empty()) return kvc::kUpdateErrorText;
  return result.message;
}

}  // namespace

// ---- Port ------------------------------------------------------------------

PortPageDlg::PortPageDlg() : CPropertyPage(IDD_PORT) {}

void PortPageDlg::onInitDialog() {
  SendDlgItemMessageA(hwnd(), IDC_PORT, EM_LIMITTEXT, kvc::kPortDigits, 0);
  std::string text;
  if (kvc::loadPort(text).ok()) setItemText(IDC_PORT, text);
}

void PortPageDlg::onCommand(int id, int code) {
  if (id == IDC_PORT && code == EN_CHANGE) setModified();
}

bool PortPageDlg::onApply() {
  kvc::Result result = kvc::storePort(itemText(IDC_PORT, kvc::kPortDigits));
  if (result.ok()) return true;
  messageBox(failureText(result), MB_OK | MB_ICONWARNING);
  // Only a refused input returns false and holds the sheet open; after other failures the message
  // has been shown and the page counts as applied.
  return result.outcome != kvc::Outcome::Refused;
}

// ---- Permissions -----------------------------------------------------------

SecurityPageDlg::SecurityPageDlg() : CPropertyPage(IDD_SECURITY) {}

HWND SecurityPageDlg::list() const { return GetDlgItem(hwnd(), IDC_ENTRIES); }

void SecurityPageDlg::onInitDialog() {
  SendDlgItemMessageA(hwnd(), IDC_USER, EM_LIMITTEXT, kvc::kUserLimit, 0);
  SendDlgItemMessageA(hwnd(), IDC_COMPANY, EM_LIMITTEXT, kvc::kCompanyLimit, 0);
  SendDlgItemMessageA(hwnd(), IDC_DICTIONARIES, EM_LIMITTEXT, kvc::kListLimit, 0);
  SendDlgItemMessageA(hwnd(), IDC_SETTINGS, EM_LIMITTEXT, kvc::kListLimit, 0);
  // The first value is a mask, so only the full-row style changes and other extended styles stay
  // as they are.
  SendMessageA(list(), LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  int widths[kvc::kColumnCount];
  // These are the widths that onDestroy() saved when the page was last closed.
  kvc::loadColumnWidths(widths);
  for (int c = 0; c < kvc::kColumnCount; ++c) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<char*>(kvc::kColumnTitles[c]);
    column.cx = widths[c];
    column.iSubItem = c;
    SendMessageA(list(), LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
  }
  loadList();
}

void SecurityPageDlg::loadList() {
  entries_.clear();
  kvc::loadEntries(entries_);
  fillList();
}

// Rebuilds the rows so that row n shows entries_[n]. copySelectedRow() uses the row number as an
// index, so call this after each change to entries_.
void SecurityPageDlg::fillList() {
  SendMessageA(list(), LVM_DELETEALLITEMS, 0, 0);
  for (size_t row = 0; row < entries_.size(); ++row) {
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = static_cast<int>(row);
    item.pszText = const_cast<char*>(entries_[row].column(0).c_str());
    item.lParam = static_cast<LPARAM>(row);
    int index = static_cast<int>(SendMessageA(list(), LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    // Column 0 is the item's own text, set by the insertion, so the sub-items start at 1.
    for (int c = 1; c < kvc::kColumnCount; ++c) {
      LVITEMA sub{};
      sub.iSubItem = c;
      sub.pszText = const_cast<char*>(entries_[row].column(c).c_str());
      SendMessageA(list(), LVM_SETITEMTEXTA, index, reinterpret_cast<LPARAM>(&sub));
    }
  }
}

kvc::EntryInput SecurityPageDlg::input() const {
  kvc::EntryInput in;
  in.user = itemText(IDC_USER, kvc::kUserLimit);
  in.company = itemText(IDC_COMPANY, kvc::kCompanyLimit);
  in.denied = checked(IDC_DENIED);
  in.readOnly = checked(IDC_READONLY);
  in.dictionaries = itemText(IDC_DICTIONARIES, kvc::kListLimit);
  in.settings = itemText(IDC_SETTINGS, kvc::kListLimit);
  return in;
}

// Lets the model decide which of the three buttons suit the typed user and company; runs on each
// change of either field and after a store or removal.
void SecurityPageDlg::lookUp() {
  kvc::EntryButtons buttons = kvc::lookUpButtons(itemText(IDC_USER, kvc::kUserLimit),
                                                 itemText(IDC_COMPANY, kvc::kCompanyLimit));
  enableItem(IDC_ADD, buttons.add);
  enableItem(IDC_UPDATE, buttons.update);
  enableItem(IDC_REMOVE, buttons.remove);
}

void SecurityPageDlg::onCommand(int id, int code) {
  bool edit = id == IDC_USER || id == IDC_COMPANY || id == IDC_DICTIONARIES || id == IDC_SETTINGS;
  if ((id == IDC_USER || id == IDC_COMPANY) && code == EN_CHANGE) lookUp();
  // EN_UPDATE covers typing in the four edit fields, BN_CLICKED the two check boxes; the model
  // then decides from user and company whether this counts as a change to the page.
  if ((edit && code == EN_UPDATE) || ((id == IDC_READONLY || id == IDC_DENIED) && code == BN_CLICKED)) {
    if (kvc::marksPageModified(itemText(IDC_USER, kvc::kUserLimit), itemText(IDC_COMPANY, kvc::kCompanyLimit)))
      setModified();
  }
  if (edit && code == EN_KILLFOCUS) {
    std::string text = itemText(id);
    std::string after = kvc::textAfterFocusLoss(text);
    // Written back only when the model altered the text, because setting it can raise the same
    // change notifications as typing.
    if (after != text) setItemText(id, after);
  }
  if ((id == IDC_ADD || id == IDC_UPDATE) && code == BN_CLICKED) store();
  if (id == IDC_REMOVE && code == BN_CLICKED) remove();
}

LRESULT SecurityPageDlg::onNotify(NMHDR* header) {
  if (header->idFrom != IDC_ENTRIES) return 0;
  if (header->code == NM_DBLCLK) {
    copySelectedRow();
  } else if (header->code == LVN_COLUMNCLICK) {
    NMLISTVIEW* view = reinterpret_cast<NMLISTVIEW*>(header);
    // The click works on entries_, not on the control, so the rows must be refilled to match the
    // new order.
    sort_.click(view->iSubItem, entries_);
    fillList();
  }
  return 0;
}

void SecurityPageDlg::copySelectedRow() {
  int row = static_cast<int>(SendMessageA(list(), LVM_GETSELECTIONMARK, 0, 0));
  // The selection mark is -1 when no row was selected; the upper bound guards the index into
  // entries_.
  if (row < 0 || static_cast<size_t>(row) >= entries_.size()) return;
  kvc::EntryInput in = kvc::inputFromEntry(entries_[static_cast<size_t>(row)]);
  setChecked(IDC_DENIED, in.denied);
  setChecked(IDC_READONLY, in.readOnly);
  setItemText(IDC_USER, in.user);
  setItemText(IDC_COMPANY, in.company);
  setItemText(IDC_DICTIONARIES, in.dictionaries);
  setItemText(IDC_SETTINGS, in.settings);
  // Setting the user and company texts above can run lookUp() through EN_CHANGE, so these two
  // calls come last and have the final say.
  enableItem(IDC_UPDATE, true);
  enableItem(IDC_REMOVE, true);
}

bool SecurityPageDlg::store() {
  bool stored = false;
  kvc::Result result = kvc::storeEntry(input(), &stored);
  if (!result.ok()) {
    messageBox(failureText(result), MB_OK | MB_ICONWARNING);
    return false;
  }
  // A success that stored nothing leaves the list alone and still returns true, so onApply() does
  // not hold the sheet open for it.
  if (stored) {
    loadList();
    lookUp();
  }
  return true;
}

void SecurityPageDlg::remove() {
  std::string user = itemText(IDC_USER, kvc::kUserLimit);
  std::string company = itemText(IDC_COMPANY, kvc::kCompanyLimit);
  // The question and the removal use the same two strings, read once beforehand, so what the user
  // confirms is what gets removed.
  if (messageBox(kvc::removalQuestion(user, company), MB_OKCANCEL | MB_ICONWARNING) != IDOK) return;
  if (!kvc::removeEntry(user, company).ok()) return;
  // Reached only after a successful removal; on cancel or failure the fields keep what was typed.
  setItemText(IDC_USER, "");
  setItemText(IDC_COMPANY, "");
  setChecked(IDC_DENIED, false);
  setChecked(IDC_READONLY, false);
  setItemText(IDC_DICTIONARIES, "");
  setItemText(IDC_SETTINGS, "");
  loadList();
  lookUp();
}

// OK and Apply store the typed entry just as the Add and Update buttons do.
bool SecurityPageDlg::onApply() { return store(); }

void SecurityPageDlg::onDestroy() {
  int widths[kvc::kColumnCount];
  // The list still exists here, since a dialog gets WM_DESTROY before its child windows are
  // destroyed.
  for (int c = 0; c < kvc::kColumnCount; ++c)
    widths[c] = static_cast<int>(SendMessageA(list(), LVM_GETCOLUMNWIDTH, c, 0));
  kvc::saveColumnWidths(widths);
  entries_.clear();
}

// ---- NT Service ------------------------------------------------------------

ServicesPageDlg::ServicesPageDlg() : CPropertyPage(IDD_SERVICE) {}

void ServicesPageDlg::show(const kvc::ServicePageState& state) {
  enableItem(IDC_INSTALL, state.installEnabled);
  enableItem(IDC_UNINSTALL, state.uninstallEnabled);
  setItemText(IDC_STATUS, state.status);
}

void ServicesPageDlg::onInitDialog() { show(kvc::showServiceState()); }
// Asks for the state again on each activation, so a change made while another page was in front
// becomes visible.
void ServicesPageDlg::onSetActive() { show(kvc::showServiceState()); }

void ServicesPageDlg::onCommand(int id, int code) {
  if (code != BN_CLICKED) return;
  // The numbers 1010 and 1011 also identify fields of the Permissions page; they do not mix
  // because each page receives only its own dialog's commands.
  if (id == IDC_INSTALL) show(kvc::installServiceFromPage());
  if (id == IDC_UNINSTALL) show(kvc::uninstallServiceFromPage());
}

// ---- About -----------------------------------------------------------------

AboutPageDlg::AboutPageDlg() : CPropertyPage(IDD_ABOUT) {}

void AboutPageDlg::onInitDialog() {
  setItemText(IDC_SERVER_VERSION, kvc::readAboutFacts().serverVersion);
  // Attaching needs existing controls, so it happens here and not in the constructor.
  maker_.attach(GetDlgItem(hwnd(), IDC_MAKER));
  support_.attach(GetDlgItem(hwnd(), IDC_SUPPORT));
}

HBRUSH AboutPageDlg::onCtlColorStatic(HDC dc, HWND control) {
  if (control == maker_.hwnd()) return maker_.colour(dc);
  if (control == support_.hwnd()) return support_.colour(dc);
  // With no brush returned, the other static controls keep their default colours.
  return nullptr;
}

}  // namespace kvw
