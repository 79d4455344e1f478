import QtQuick
import Veltrio.Core

// Opens Qt's file dialog (several files) or folder dialog. The dialog is made the first time it is
// asked for, and only once the QML modules Qt builds its dialogs from are known to import: without
// one of them Qt's file dialog crashes the app as it opens and its folder dialog stays shut. Then,
// and when the dialog's own file does not load, `failed` brings a message for the user in place of
// the dialog (the reason goes to the log).
Item {
    id: chooser
    // A folder instead of files.
    property bool folder: false
    property string title
    // The file the dialog is made from.
    property url dialogSource: folder ? "FileChooserFolderDialog.qml" : "FileChooserFilesDialog.qml"
    // Qt's dialog, once made.
    readonly property var dialog: loader.status === Loader.Ready ? loader.item : null
    signal chosen(var urls)
    signal failed(string message)

    function open() {
        let problem = QmlModules.dialogProblem()
        if (problem.length === 0) {
            loader.active = true
            if (loader.status !== Loader.Ready)
                problem = QmlModules.dialogFailed(loader.source)
        }
        if (problem.length > 0) {
            failed(problem)
            return
        }
        loader.item.open()
    }

    Loader {
        id: loader
        active: false
        source: chooser.dialogSource
        onLoaded: item.title = Qt.binding(() => chooser.title)
    }
    Connections {
        target: chooser.dialog
        function onChosen(urls) { chooser.chosen(urls) }
    }
}
