import QtQuick.Dialogs

// Qt's folder dialog, made by FileChooser when it first opens.
FolderDialog {
    signal chosen(var urls)
    onAccepted: if (String(selectedFolder).length > 0) chosen([selectedFolder])
}
