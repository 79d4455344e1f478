import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core

// The chat page's top bar: the session title, the workspace picker, the connection note, and on
// the right rename, reconnect and start local AI.
Rectangle {
    id: bar
    objectName: "chatTopBar"
    property var vm
    signal renameRequested()
    implicitHeight: 44
    color: "#FFFFFF"

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.hairline
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 10

        Text {
            objectName: "chatTitle"
            Layout.fillWidth: true
            // A short title stays whole while the picker still has room to give.
            Layout.minimumWidth: Math.min(implicitWidth, 100)
            text: bar.vm ? bar.vm.title : ""
            color: Theme.text
            font.pixelSize: 15
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        // The workspace picker: the session's folder; a click opens its menu (recent folders,
        // choose a folder, the workspace page). As wide as its label (at most 240), and narrower,
        // down to 80, when the bar is short of room, so that the buttons on the right stay whole.
        // In a bar too narrow for both, only the folder shows (in the accent colour once the
        // session has a workspace; the tooltip names it).
        WorkspacePickerButton {
            id: picker
            readonly property bool buttons: bar.vm ? bar.vm.showReconnect || bar.vm.showStartLocalAi : false
            compact: bar.width < (buttons ? 560 : 400)
            Layout.fillWidth: !compact
            Layout.preferredWidth: Layout.maximumWidth
            Layout.maximumWidth: compact ? 35 : implicitWidth
            Layout.minimumWidth: compact ? 35 : 80
        }

        Text {
            objectName: "connectionNote"
            visible: text.length > 0 && bar.width >= 640
            text: bar.vm ? bar.vm.connectionNote : ""
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            elide: Text.ElideRight
            Layout.maximumWidth: 180
        }

        ChatIconButton {
            objectName: "renameButton"
            icon: "pencil"
            enabled: bar.vm !== null && bar.vm !== undefined && bar.vm.canRename
            tooltip: Strings.renameSession
            onClicked: bar.renameRequested()
        }

        ChatTextButton {
            objectName: "reconnectButton"
            visible: bar.vm ? bar.vm.showReconnect : false
            text: Strings.reconnect
            onClicked: bar.vm.reconnect()
        }

        ChatTextButton {
            objectName: "startLocalAiButton"
            visible: bar.vm ? bar.vm.showStartLocalAi : false
            text: Strings.startLocalAi
            filled: true
            onClicked: bar.vm.startLocalAi()
        }
    }
}
