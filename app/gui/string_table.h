#pragma once
// Control ids of every window of the program and the one string table that
// holds their texts and tooltips.

#include <QString>

class QLabel;
class QWidget;

namespace tess::gui {

enum ControlId : int {
  // Main window.
  IDC_CANCEL = 2,
  IDC_REBUILD = 1000,
  IDC_PROGRESS = 1012,
  IDC_STATUS_LINE = 1015,
  IDC_AMOUNT_LINE = 1023,
  IDC_PERCENT_LINE = 1029,
  IDC_SHEET_FRAME = 1046,
  IDC_HELP = 1047,
  IDC_SPLIT = 1049,
  IDC_PROGRESS_LABEL = 1050,
  IDC_RATE_LINE = 1110,
  IDM_ABOUT = 16,
  // Split page.
  IDC_SPLIT_BROWSE = 1035,
  IDC_SPLIT_FILE = 1036,
  IDC_KILOBYTES = 1027,
  IDC_MEGABYTES = 1028,
  IDC_STANDARD = 1037,
  IDC_SMART = 1038,
  IDC_RAW = 1039,
  IDC_SIZE = 1044,
  IDC_QUICK_SELECT = 1045,
  IDC_TWO_PASS = 1071,
  IDC_PREVIEW = 1072,
  // Rebuild page.
  IDC_INDEX_BROWSE = 1040,
  IDC_GET_PATH = 1041,
  IDC_INDEX_FILE = 1042,
  IDC_REBUILD_DEST = 1043,
  IDC_VERIFY = 1112,
  IDC_VERIFY_REPORT = 1113,
  // About box.
  IDC_WEB_LINK = 1025,
  IDC_EMAIL_LINK = 1026,
  IDC_VERSION = 1099,
  IDC_LICENCE_LINK = 1108,
  // Completion dialogs.
  IDC_SEGMENTS_CREATED = 1031,
  IDC_FIRST_SEGMENT = 1032,
  IDC_REBUILT_FILE = 1033,
  IDC_REBUILT_FILE_ERRORS = 1034,
  IDC_OPEN_FOLDER = 1111,
  // Options page and its category pages.
  IDC_DSHOW = 1024,
  IDC_AUDIO_SYNC = 1030,
  IDC_CATEGORY_TREE = 1083,
  IDC_CATEGORY_FRAME = 1084,
  IDC_SAVE = 1085,
  IDC_DEFAULTS = 1086,
  IDC_SAME_DIR = 1087,
  IDC_PROMPT_DIR = 1088,
  IDC_ZERO_CLOCK = 1089,
  IDC_TYPE2 = 1097,
  IDC_TYPE1 = 1098,
  IDC_RAID = 1100,
  IDC_COMPRESS = 1101,
  // Preview window and its scan progress window.
  IDC_VIDEO_AREA = 1051,
  IDC_PLAY = 1052,
  IDC_PAUSE = 1053,
  IDC_STOP = 1054,
  IDC_SEEK_BAR = 1055,
  IDC_POSITION = 1056,
  IDC_START_TIME = 1057,
  IDC_STOP_TIME = 1058,
  IDC_RESET = 1059,
  IDC_SET_START = 1060,
  IDC_SET_STOP = 1061,
  IDC_STEP = 1062,
  IDC_STEP_TEXT = 1063,
  IDC_FWD = 1064,
  IDC_REV = 1065,
  IDC_STEP_SLIDER = 1066,
  IDC_PREVIEW_HELP = 1067,
  IDC_PREVIEW_CANCEL = 1068,
  IDC_PREVIEW_OK = 1069,
  IDC_DEFAULT_START = 1073,
  IDC_DEFAULT_STOP = 1074,
  IDC_KEY_HINT = 1075,
  IDC_ABORT = 1076,
  IDC_PREVIEW_TITLE = 1077,
  IDC_ABORT_SCAN = 1090,
  IDC_GRAB = 1091,
  IDC_FADE = 1092,
  IDC_KEYFRAME = 1093,
  IDC_BLACK = 1094,
  IDC_DETECT = 1095,
  IDC_SCAN_POSITION = 1096,
  IDC_PREVIEW_STATUS = 1109,
  // SEGMENT ERROR dialog.
  IDC_SEGERR_NAME = 1104,
  IDC_SEGERR_RESCAN = 1105,
  IDC_SEGERR_REBUILD = 1106,
  IDC_SEGERR_CANCEL = 1107,
};

// The label or caption of a control; empty when it has none.
QString ControlText(int id);
// The stored tooltip text with its leading '&' removed; empty when the
// control has no entry.
QString TooltipText(int id);
// The stored tooltip text exactly as kept in the table.
const char* StoredTooltip(int id);

// Marks w as control id (found again with FindControl).
void SetControlId(QWidget* w, int id);
int ControlIdOf(const QWidget* w);
QWidget* FindControlWidget(const QWidget* root, int id);
template <class T>
T* FindControl(const QWidget* root, int id) {
  return qobject_cast<T*>(FindControlWidget(root, id));
}
// Turns tooltips on for every marked control under root that has an entry;
// the tooltip also becomes the control's accessible description, and its
// label (or, without one, its tooltip) its accessible name.
void EnableToolTips(QWidget* root);

// text without its mnemonic marks ("&&" stays one '&').
QString StripMnemonic(const QString& text);
// A label with text whose mnemonic moves the focus to buddy.
QLabel* BuddyLabel(const QString& text, QWidget* buddy, QWidget* parent);

}  // namespace tess::gui
