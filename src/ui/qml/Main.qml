import QtQuick
import QtQuick.Controls
import Veltrio.Core

// The one main window. It is created hidden; the native side shows it after the first frame.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: Strings.appTitle
    width: 880
    height: 660
    minimumWidth: 720
    minimumHeight: 560
    visible: false
    color: Theme.page

    Loader {
        id: content
        objectName: "rootLoader"
        anchors.fill: parent
        sourceComponent: AppRoot.booting ? bootComponent : shellComponent
    }

    Component {
        id: bootComponent
        BootstrapScreen { error: AppRoot.startupError }
    }
    Component {
        id: shellComponent
        Shell {}
    }
}
