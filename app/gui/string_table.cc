/*
 * Maps control ids to their captions and tooltips and ties those ids to live widgets. SetControlId
 * marks a widget, FindControlWidget and ControlIdOf lead from id to widget and back, and
 * EnableToolTips uses the marks to fill in tooltips and accessibility texts for a whole widget
 * tree. It therefore has to run after the controls have been created and marked. The table is
 * constant, so lookups share no changing state, and an unknown id gives an empty or null result
 * rather than an error.
 */
#include "app/gui/string_table.h"

#include <QLabel>
#include <QVariant>
#include <QWidget>

namespace tess::gui {
namespace {

// The strings are literals that live as long as the program, so pointers to them can be handed out
// freely. An '&' in text marks the shortcut letter for Qt; the one leading a tooltip is not meant
// for display and is removed by TooltipText.
struct Entry {
  int id;
  const char* text;     // label or caption, nullptr when none
  const char* tooltip;  // stored with its leading '&', nullptr when none
};

// The string table, one row per control id.
constexpr Entry kTable[] = {
    {IDC_CANCEL, "&Cancel", "&Abort the current operation / Close the application"},
    {IDC_REBUILD, "&Rebuild", "&Rebuild the selected Tessaline segment files"},
    {IDC_HELP, "&Help", "&Open the Tessaline help file"},
    {IDC_SPLIT, "&Split", "&Split the selected file"},
    {IDC_PROGRESS_LABEL, "Operation Progress:", nullptr},
    {IDM_ABOUT, "&About Tessaline...", nullptr},
    {IDC_SPLIT_BROWSE, "Bro&wse", "&Select a file to split"},
    {IDC_SPLIT_FILE, "F&ile to Split:", nullptr},
    {IDC_STANDARD, "Sta&ndard Split", "&Split ANY file into rebuildable segments"},
    {IDC_SMART, "&Video File Smart Split", "&Split an MPEG-1 or AVI video file into independently playable segments"},
    {IDC_RAW, "Raw Mode Spli&t", "&Split ANY file into non-rebuildable pieces"},
    {IDC_SIZE, "Se&gment Size:", "&Size of the file segments"},
    {IDC_QUICK_SELECT, "&Quick Select", "&Quickly select the segment size for typical removable media types"},
    {IDC_TWO_PASS, "Two-p&ass Split", "&Split the file using 2 passes for more accurate segment size control"},
    {IDC_PREVIEW, "Preview Sp&lit Points", "&Preview / Adjust the file segment split points - Smart Split only"},
    {IDC_MEGABYTES, "&Megabytes", nullptr},
    {IDC_KILOBYTES, "&Kilobytes", nullptr},
    {IDC_INDEX_BROWSE, "Bro&wse", "&Select the Tessaline segment file to rebuild"},
    {IDC_VERIFY, nullptr, "&Check that the selected segment set rebuilds exactly, without writing anything"},
    {IDC_GET_PATH, "&Get Path", "&Select the destination directory for the reconstructed file"},
    {IDC_INDEX_FILE, "Segment &Index File (*.0000.SEG)", nullptr},
    {IDC_REBUILD_DEST, "&Destination Directory for Rebuilt File (optional):", nullptr},
    {IDC_WEB_LINK, "https://tessaline.example.org/", "&Click this hyperlink to go the the Tessaline website"},
    {IDC_EMAIL_LINK, "support@tessaline.example.org", "&Click this hyperlink to send an email to Tessaline support"},
    {IDC_VERSION, "Tessaline Version", nullptr},
    {IDC_LICENCE_LINK, nullptr, "&Open the licence under which Tessaline is distributed"},
    {IDC_SEGMENTS_CREATED, "Segments Created:", nullptr},
    {IDC_FIRST_SEGMENT, "Filename of First Segment:", nullptr},
    {IDC_REBUILT_FILE, "Filename of Rebuilt File:", nullptr},
    {IDC_REBUILT_FILE_ERRORS, "Filename of Rebuilt File:", nullptr},
    {IDC_OPEN_FOLDER, nullptr, "&Show the folder holding the file in the file manager"},
    {IDC_SAVE, "Sa&ve", "&Save the current User Options settings for all Categories"},
    {IDC_DEFAULTS, "&Defaults", "&Restore the default Tessaline User Options settings for all Categories"},
    {IDC_SAME_DIR, "&Use Same Directory as Source File (Default)",
     "&Create the file segments in the same directory as the source file"},
    {IDC_PROMPT_DIR, "Pro&mpt User for Destination Directory",
     "&Prompt the user for the directory to which the file segments will be written"},
    {IDC_RAID, "Create R&AID segments", "&Create error-correcting RAID file segments"},
    {IDC_COMPRESS, "Co&mpress file segments", "&Compress the output file segments"},
    {IDC_DSHOW, "&Use Default DirectShow Components for Preview",
     "&Use the standard DirectShow MPEG filters during Preview Mode operation"},
    {IDC_AUDIO_SYNC, "Correct &Invalid File Segment Audio Sync Data",
     "&Correct any detected invalid audio sync markers in the file segments"},
    {IDC_ZERO_CLOCK, "&Zero File Segment Clock References",
     "&Re-adjust all file segment clock references to a zero-reference starting point"},
    {IDC_TYPE1, "Transcode segments to Type-&1 DV-AVI format",
     "&Convert DV output segments to the Type-1 DV-AVI file format"},
    {IDC_TYPE2, "Transcode segments to Type-&2 DV-AVI format",
     "&Convert DV output segments to the Type-2 DV-AVI file format"},
    {IDC_CATEGORY_TREE, " CATE&GORY", nullptr},
    {IDC_PLAY, "&Play", "&Play the video segment"},
    {IDC_PAUSE, "P&ause", "&Pause video playback"},
    {IDC_STOP, "&Stop", "&Stop video playback and rewind to start point"},
    {IDC_SEEK_BAR, nullptr, "&File preview seek bar"},
    {IDC_POSITION, nullptr, "&Current time and frame position within this file segment"},
    {IDC_START_TIME, "Start Time:", "&User selected start time for this file segment"},
    {IDC_STOP_TIME, "Stop Time:", "&User selected stop time for this file segment"},
    {IDC_RESET, "&Reset", "&Reset the segment start/stop times to the initial default values"},
    {IDC_SET_START, "Set Start T&ime", "&Set the start time for this file segment to the current time position"},
    {IDC_SET_STOP, "Set Stop Ti&me", "&Set the stop time for this file segment to the current time position"},
    {IDC_STEP, "St&ep", "&Step the video position by the specified step interval and direction"},
    {IDC_STEP_TEXT, nullptr, "&Current video step increment"},
    {IDC_FWD, "&Fwd", "&Set the video step direction - Forward"},
    {IDC_REV, "Re&v", "&Set the video step direction - Reverse"},
    {IDC_STEP_SLIDER, nullptr, "&Set the video step interval"},
    {IDC_PREVIEW_HELP, "&Help", "&Open the Tessaline help file"},
    {IDC_PREVIEW_CANCEL, "&Cancel", "&Cancel the Preview of this file segment - rejecting any user changes"},
    {IDC_PREVIEW_OK, "&OK", "&End the Preview of this file segment - saving all user changes"},
    {IDC_DEFAULT_START, "Default Start:", "&Default start time for this file segment"},
    {IDC_DEFAULT_STOP, "Default Stop:", "&Default stop time for this file segment"},
    {IDC_KEY_HINT, "Cursor Left/Right = Step Video Fwd/Rev                Cursor Up/Down = Adjust Step Interval",
     nullptr},
    {IDC_ABORT, "A&bort", "&Abort the current file split process"},
    {IDC_GRAB, "&Grab", "&Save the currently displayed video frame to a bitmap file"},
    {IDC_FADE, "Fa&de", "&Detect the nearest fade point - using the specified direction"},
    {IDC_KEYFRAME, "&Keyframe", "&Detect the nearest keyframe - using the specified direction"},
    {IDC_BLACK, "B&lack", "&Detect the nearest black frame - using the specified direction"},
    {IDC_DETECT, "De&tect", "&Scan for the designated frame-type in the specified direction"},
    {IDC_ABORT_SCAN, "&Abort Scan", nullptr},
    {IDC_SCAN_POSITION, "Current Scan Position", nullptr},
    {IDC_SEGERR_NAME, "Unable to locate the following file segment:", nullptr},
    {IDC_SEGERR_RESCAN, "Re&scan", "&Rescan the system for the missing segment file"},
    {IDC_SEGERR_REBUILD, "&Rebuild", "&Attempt to rebuild the missing file segment via RAID data"},
    {IDC_SEGERR_CANCEL, "&Cancel", "&Abort the file rebuild process"},
};

// A linear search that returns the first match, so a second row with the same id would never be
// reached. Returns null when no row has the id.
const Entry* Find(int id) {
  for (const Entry& e : kTable)
    if (e.id == id) return &e;
  return nullptr;
}

// Not a declared Qt property, so setProperty stores it on the widget as a dynamic one.
constexpr const char* kIdProperty = "tessControlId";

}  // namespace

// The '&' stays in the result so that buttons and labels can use it as their shortcut. An unknown
// id and a row without text both give an empty string.
QString ControlText(int id) {
  const Entry* e = Find(id);
  return e && e->text ? QString::fromUtf8(e->text) : QString();
}

// Returns the text as stored, with its '&', and null for an unknown id as well as for a row
// without a tooltip.
const char* StoredTooltip(int id) {
  const Entry* e = Find(id);
  return e ? e->tooltip : nullptr;
}

QString TooltipText(int id) {
  const char* t = StoredTooltip(id);
  if (!t) return QString();
  QString s = QString::fromUtf8(t);
  // Drops just the leading '&', so "&Split the selected file" becomes "Split the selected file";
  // one further inside the text would stay.
  if (s.startsWith('&')) s.remove(0, 1);
  return s;
}

// The id is stored twice because it is read in two ways: ControlIdOf takes the property, while
// FindControlWidget searches by object name. Changing the object name later would hide the widget
// from that search.
void SetControlId(QWidget* w, int id) {
  w->setProperty(kIdProperty, id);
  w->setObjectName(QStringLiteral("ctl%1").arg(id));
}

// Gives 0 for a widget that was never marked, so 0 cannot serve as the id of a real control.
int ControlIdOf(const QWidget* w) {
  QVariant v = w->property(kIdProperty);
  return v.isValid() ? v.toInt() : 0;
}

QWidget* FindControlWidget(const QWidget* root, int id) {
  // The root is tested separately because findChild looks at descendants alone, at any depth. The
  // result is null when neither matches.
  if (ControlIdOf(root) == id) return const_cast<QWidget*>(root);
  return root->findChild<QWidget*>(QStringLiteral("ctl%1").arg(id));
}

// Skips an '&' and keeps the character after it: "Bro&wse" becomes "Browse" and "&&" becomes a
// single "&". An '&' at the very end has nothing to mark and is kept.
QString StripMnemonic(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The shortcut letter in the label's text moves the focus to buddy, which is how a field without a
// caption of its own gets a shortcut. The parent owns the label and deletes it.
QLabel* BuddyLabel(const QString& text, QWidget* buddy, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(buddy);
  return l;
}

void EnableToolTips(QWidget* root) {
  // The search covers all levels below root but not root itself, so a mark on root has no effect
  // here.
  const auto children = root->findChildren<QWidget*>();
  for (QWidget* w : children) {
    int id = ControlIdOf(w);
    // Unmarked widgets, among them the inner parts Qt creates for its own controls, are left as
    // they are.
    if (id == 0) continue;
    // A control whose tooltip was made for it keeps it.
    QString tip = w->toolTip().isEmpty() ? TooltipText(id) : w->toolTip();
    if (!tip.isEmpty()) {
      w->setToolTip(tip);
      // The same text serves as the description for screen readers, so a tooltip made specially
      // for a control is read out too.
      w->setAccessibleDescription(tip);
    }
    // A label reads out its own text.
    if (qobject_cast<QLabel*>(w) || !w->accessibleName().isEmpty()) continue;
    // Turns a caption into a spoken name: "Se&gment Size:" becomes "Segment Size" and " CATE&GORY"
    // becomes "CATEGORY".
    QString name = StripMnemonic(ControlText(id)).trimmed();
    while (name.endsWith(':')) name.chop(1);
    // Controls without a caption, such as the seek bar, take their tooltip as the name. A name set
    // beforehand was already kept by the check above, so running this twice does not change it.
    w->setAccessibleName(name.isEmpty() ? tip : name);
  }
}

}  // namespace tess::gui
