import QtQuick.Dialogs

// Qt's file dialog for several files, made by FileChooser when it first opens.
FileDialog {
    signal chosen(var urls)
    fileMode: FileDialog.OpenFiles
    onAccepted: chosen(selectedFiles)
}
