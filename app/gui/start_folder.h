#pragma once
// Where the window's file dialogs open: where the user last was, else
// beside the file being worked on, else the home folder; never the
// program's working directory.

#include <QString>
#include <cstdint>

namespace tess::gui {

// Forgets the folder last used (a new window starts afresh).
void ForgetLastFolder();
// path was chosen in a dialog: its folder (path itself when it is one) is
// where the next dialog opens.
void RememberFolder(const QString& path);
// The folder last used, else source's folder, else the home folder.
QString StartFolder(const QString& source);
// source's folder when it exists, else StartFolder.
QString SourceFolder(const QString& source);
// The name Grab suggests for the frame at position (100-ns units) of
// source: SOURCE_0m35.77s.bmp, in the source's folder.
QString GrabSuggestion(const QString& source, int64_t position);

}  // namespace tess::gui
