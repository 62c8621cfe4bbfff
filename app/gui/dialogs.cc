/*
 * Builds the program's message dialogs in code, each constructor laying out its widgets from the
 * same few helpers for icons, headings, read-only lines and buttons. Widgets get a Qt parent,
 * which deletes them with the dialog. Links and folder buttons open their targets through the one
 * shared UrlOpener. Most dialogs only inform and close on OK; the segment error dialog also keeps
 * an answer, which the caller reads from choice() after it closes.
 */
#include "app/gui/dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "app/gui/colours.h"
#include "app/gui/string_table.h"
#include "job/frontend.h"

// The resources live in a static library: register them before first use.
static void InitProgramResources() { Q_INIT_RESOURCE(tessaline); }

namespace tess::gui {

QIcon ProgramIcon() {
  static const QIcon icon = [] {
    // Runs once, on the first call, and must come before the icon is read or the resource path
    // finds nothing. The helper stands outside the namespace because Q_INIT_RESOURCE does not work
    // inside one.
    InitProgramResources();
    return QIcon(QStringLiteral(":/tessaline/tessaline.png"));
  }();
  return icon;
}

static QLabel* IconLabel(QWidget* parent, const QIcon& icon, int size = 48) {
  auto* l = new QLabel(parent);
  l->setPixmap(icon.pixmap(size, size));
  l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  return l;
}

// A read-only edit rather than a label, so that a long path can be scrolled, selected and copied.
// The id is the one its caption is looked up by.
static QLineEdit* ReadOnlyLine(QWidget* parent, int id, const QString& text) {
  auto* e = new QLineEdit(text, parent);
  e->setReadOnly(true);
  SetControlId(e, id);
  // Setting the text leaves the cursor at the end; moving it back shows the start of a long path.
  e->setCursorPosition(0);
  return e;
}

static QLabel* Heading(QWidget* parent, const QString& text) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// Returns a reference to the one shared opener, so assigning to it changes it everywhere. The
// click handlers call UrlOpener() at click time, so dialogs already built use the new one too.
std::function<bool(const QUrl&)>& UrlOpener() {
  static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

// Opens the folder holding path in the file manager.
static QPushButton* OpenFolderButton(QDialog* d, const QString& path) {
  auto* b = new QPushButton(QStringLiteral("Open &Folder"), d);
  SetControlId(b, IDC_OPEN_FOLDER);
  // Keeps Enter on OK: an auto-default button would become the default when it gets the focus.
  b->setAutoDefault(false);
  // Made absolute now and copied into the handler, so a later change of the working directory does
  // not matter.
  const QString folder = QFileInfo(path).absolutePath();
  // Checked once, while the dialog is built. Only the folder has to exist, not the file.
  b->setEnabled(!path.isEmpty() && QFileInfo(folder).isDir());
  QObject::connect(b, &QPushButton::clicked, d, [folder] { UrlOpener()(QUrl::fromLocalFile(folder)); });
  return b;
}

static QPushButton* OkButton(QDialog* d) {
  auto* ok = new QPushButton(QStringLiteral("OK"), d);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  return ok;
}

// ---- About box

QStringList DocumentCandidates(const QString& programDir, const QString& name) {
  // With programDir /usr/bin the later two become /usr/share/tessaline/NAME and
  // /usr/share/doc/tessaline/NAME. cleanPath folds the ".." as text, without touching the disk.
  return {programDir + QLatin1Char('/') + name,
          QDir::cleanPath(programDir + QStringLiteral("/../share/tessaline/") + name),
          QDir::cleanPath(programDir + QStringLiteral("/../share/doc/tessaline/") + name)};
}

QString FindDocument(const QString& programDir, const QString& name) {
  // The order decides: a copy beside the program hides an installed one. A folder of the same name
  // is passed over.
  for (const QString& path : DocumentCandidates(programDir, name))
    if (QFileInfo(path).isFile()) return path;
  return QString();
}

CAboutDlg::CAboutDlg(const QString& versionText, const QString& programDir, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Tessaline"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(IconLabel(this, ProgramIcon()), 0, 0, 4, 1);

  auto* versionRow = new QHBoxLayout;
  QLineEdit* version = ReadOnlyLine(this, IDC_VERSION, versionText);
  versionRow->addWidget(BuddyLabel(ControlText(IDC_VERSION), version, this));
  version->setMaximumWidth(100);
  versionRow->addWidget(version);
  versionRow->addStretch();
  grid->addLayout(versionRow, 0, 1);
  grid->addWidget(
      new QLabel(QStringLiteral("For application updates, questions, or to suggest program improvements click\n"
                                "on the Internet links listed below:"),
                 this),
      1, 1);

  // The links lead to what is installed with the program: there is no
  // support site or address to send anyone to.
  auto* links = new QFormLayout;
  // Makes one link label. An empty path, as FindDocument returns when nothing is found, shows
  // "(not installed)".
  auto makeLink = [this](int id, const QString& path) {
    auto* l = new QLabel(this);
    SetControlId(l, id);
    const QString shown = path.isEmpty() ? QStringLiteral("(not installed)") : path;
    // All three values go in with a single arg call, since the encoded URL may hold sequences such
    // as %20 that a chained call would take for place markers. The shown path is escaped so that &
    // or < in a name is not read as markup. The colour is written inline, already adjusted to this
    // dialog's window colour.
    l->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                   .arg(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded), LinkColour(palette()).name(),
                        shown.toHtmlEscaped()));
    l->setTextFormat(Qt::RichText);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Gives screen readers the plain path instead of the HTML source.
    l->setAccessibleName(shown);
    // The label does not open links by itself; it emits this signal, which goes through the shared
    // opener.
    QObject::connect(l, &QLabel::linkActivated, l, [](const QString& url) { UrlOpener()(QUrl(url)); });
    return l;
  };
  links->addRow(QStringLiteral("Website:"),
                makeLink(IDC_WEB_LINK, FindDocument(programDir, QStringLiteral("Tessaline_help.html"))));
  links->addRow(QStringLiteral("Licence:"),
                makeLink(IDC_LICENCE_LINK, FindDocument(programDir, QStringLiteral("LICENSE"))));
  links->addRow(QString(), new QLabel(QStringLiteral("GNU General Public License, version 3"), this));
  grid->addLayout(links, 2, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkButton(this));
  grid->addLayout(buttons, 3, 1);
  // Ties the dialog to its layout's size hint, so the user cannot resize it.
  grid->setSizeConstraint(QLayout::SetFixedSize);
  EnableToolTips(this);
}

// ---- Split completion

CSplitCompleteDlg::CSplitCompleteDlg(int segmentsCreated, const QString& firstSegment, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tessaline"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(IconLabel(this, QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation), 32), 0, 0, 2,
                  1);
  grid->addWidget(Heading(this, QStringLiteral("FILE SPLIT COMPLETED SUCCESSFULLY")), 0, 1);

  auto* stats = new QGroupBox(QStringLiteral("STATISTICS:"), this);
  auto* form = new QFormLayout(stats);
  QLineEdit* count = ReadOnlyLine(stats, IDC_SEGMENTS_CREATED, QString::number(segmentsCreated));
  count->setMaximumWidth(80);
  // addRow with a text makes the edit the label's buddy, so a mnemonic in the caption moves the
  // focus there.
  form->addRow(ControlText(IDC_SEGMENTS_CREATED), count);
  QLineEdit* first = ReadOnlyLine(stats, IDC_FIRST_SEGMENT, firstSegment);
  first->setMinimumWidth(360);
  form->addRow(ControlText(IDC_FIRST_SEGMENT), first);
  grid->addWidget(stats, 1, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  // Opens the folder of the first segment; disabled when that name is empty.
  buttons->addWidget(OpenFolderButton(this, firstSegment));
  buttons->addWidget(OkButton(this));
  grid->addLayout(buttons, 2, 0, 1, 2);
  EnableToolTips(this);
}

// ---- Rebuild completion

CRebuildCompleteDlg::CRebuildCompleteDlg(bool withErrors, const QString& rebuiltFile, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tessaline"));
  auto* grid = new QGridLayout(this);
  // withErrors picks the icon here, then the heading and texts, and last the control id, which
  // must all agree.
  QStyle::StandardPixmap icon = withErrors ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
  grid->addWidget(IconLabel(this, QApplication::style()->standardIcon(icon), 32), 0, 0, 3, 1);
  auto* text = new QVBoxLayout;
  if (withErrors) {
    text->addWidget(Heading(this, QStringLiteral("FILE REBUILD COMPLETED WITH ERRORS")));
    text->addWidget(new QLabel(QStringLiteral("The MD5 signature for the reconstructed file is incorrect!"), this));
    text->addWidget(new QLabel(QStringLiteral("The file data may be corrupted."), this));
  } else {
    text->addWidget(Heading(this, QStringLiteral("FILE REBUILD COMPLETED SUCCESSFULLY")));
    text->addWidget(new QLabel(QStringLiteral("MD5 signature matches original file data"), this));
  }
  grid->addLayout(text, 0, 1);
  // One id serves both the caption lookup and the edit, so the two outcomes have separate
  // controls.
  int id = withErrors ? IDC_REBUILT_FILE_ERRORS : IDC_REBUILT_FILE;
  grid->addWidget(new QLabel(ControlText(id), this), 1, 1);
  QLineEdit* name = ReadOnlyLine(this, id, rebuiltFile);
  name->setMinimumWidth(380);
  grid->addWidget(name, 2, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OpenFolderButton(this, rebuiltFile));
  buttons->addWidget(OkButton(this));
  grid->addLayout(buttons, 3, 0, 1, 2);
  EnableToolTips(this);
}

// ---- Verify report

CVerifyReportDlg::CVerifyReportDlg(const QString& indexFile, const QString& report, bool sound, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tessaline"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(
      Heading(this, sound ? QStringLiteral("THE SET REBUILDS EXACTLY") : QStringLiteral("THE SET IS NOT SOUND")));
  v->addWidget(ReadOnlyLine(this, IDC_INDEX_FILE, indexFile));
  auto* text = new QPlainTextEdit(report, this);
  SetControlId(text, IDC_VERIFY_REPORT);
  text->setReadOnly(true);
  // Long lines scroll sideways and, with the fixed-width font, keep the alignment they have in a
  // terminal.
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text->setAccessibleName(QStringLiteral("Report"));
  text->setMinimumSize(560, 220);
  // The stretch of 1 gives the report all the extra height when the dialog grows.
  v->addWidget(text, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkButton(this));
  v->addLayout(buttons);
}

// ---- SEGMENT ERROR

CSegmentErrorDlg::CSegmentErrorDlg(const QString& segmentName, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), choice_(SegmentChoice::Cancel) {
  // The window flags ask for a title bar without a close button, leaving the three buttons and
  // Escape. choice_ starts as Cancel, so the dialog never reports a rescan or rebuild nobody
  // chose.
  setWindowTitle(QStringLiteral("Tessaline"));
  auto* outer = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("SEGMENT ERROR"), this);
  auto* v = new QVBoxLayout(group);
  v->addWidget(new QLabel(ControlText(IDC_SEGERR_NAME), group));
  QLineEdit* name = ReadOnlyLine(group, IDC_SEGERR_NAME, segmentName);
  name->setMinimumWidth(420);
  v->addWidget(name);
  v->addSpacing(6);
  v->addWidget(new QLabel(QStringLiteral("Select the appropriate option below:"), group));
  for (const char* line :
       {"- If this file is on a removable disk it should be inserted now. Click RESCAN when ready to continue.",
        "- If this file is missing and you would like to attempt to rebuild it via the RAID data click REBUILD.",
        "- If you would like to abort the rebuild process click CANCEL."}) {
    auto* l = new QLabel(QString::fromUtf8(line), group);
    l->setWordWrap(true);
    v->addWidget(l);
  }
  outer->addWidget(group);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  // The click handler copies choice, because the parameter is gone once add returns. The button is
  // returned so that the caller can make it the default.
  auto add = [&](int id, SegmentChoice choice) {
    auto* b = new QPushButton(ControlText(id), this);
    SetControlId(b, id);
    // Without this, moving the focus to REBUILD or CANCEL would make that button the default in
    // place of RESCAN.
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, this, [this, choice] { Choose(choice); });
    buttons->addWidget(b);
    return b;
  };
  add(IDC_SEGERR_RESCAN, SegmentChoice::Rescan)->setDefault(true);
  add(IDC_SEGERR_REBUILD, SegmentChoice::Rebuild);
  add(IDC_SEGERR_CANCEL, SegmentChoice::Cancel);
  buttons->addStretch();
  outer->addLayout(buttons);
  setMinimumWidth(520);
  EnableToolTips(this);
}

void CSegmentErrorDlg::showEvent(QShowEvent* e) {
  // The base class handles the event first; the beep then sounds each time the dialog is shown.
  QDialog::showEvent(e);
  QApplication::beep();
}

// Stores the answer before done() closes the dialog, so it is ready when the caller resumes. The
// result code is Accepted for all three buttons, CANCEL included: callers must look at choice(),
// not at the code.
void CSegmentErrorDlg::Choose(SegmentChoice choice) {
  choice_ = choice;
  done(QDialog::Accepted);
}

// Overridden because the base version would leave choice_ as it was, perhaps an earlier answer if
// the dialog is shown again.
void CSegmentErrorDlg::reject() {
  // Escape is the Cancel button.
  choice_ = SegmentChoice::Cancel;
  done(QDialog::Rejected);
}

}  // namespace tess::gui
