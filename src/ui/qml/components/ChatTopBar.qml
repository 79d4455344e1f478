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

        // The workspace picker: the session's folder; a click opens the workspace page.
        Rectangle {
            id: picker
            objectName: "workspacePicker"
            // As wide as its label (at most 240), and narrower, down to 80, when the bar is short
            // of room, so that the buttons on the right stay whole. In a bar too narrow for both,
            // only the folder shows (in the accent colour once the session has a workspace; the
            // tooltip names it).
            readonly property bool buttons: bar.vm ? bar.vm.showReconnect || bar.vm.showStartLocalAi : false
            readonly property bool compact: bar.width < (buttons ? 560 : 400)
            Layout.fillWidth: !compact
            Layout.preferredWidth: Layout.maximumWidth
            Layout.maximumWidth: compact ? 35 : Math.min(240, workspaceText.implicitWidth + 15 + 6 + 20)
            Layout.minimumWidth: compact ? 35 : 80
            implicitHeight: 28
            radius: Theme.pillRadius
            color: pickerArea.containsMouse ? "#EFEFEB" : "#F5F5F2"
            border.color: Theme.hairline
            Row {
                id: pickerRow
                anchors.verticalCenter: parent.verticalCenter
                x: 10
                width: parent.width - 20
                spacing: 6
                ChatIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "folder"
                    width: 15; height: 15
                    color: bar.vm && bar.vm.hasWorkspace ? Theme.primary : Theme.faintText
                }
                Text {
                    id: workspaceText
                    objectName: "workspaceLabel"
                    visible: !picker.compact
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, pickerRow.width - 21)
                    text: bar.vm ? bar.vm.workspaceLabel : ""
                    color: bar.vm && bar.vm.hasWorkspace ? Theme.text : Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                    // A folder's path keeps its end, where its name is; the placeholder its start.
                    elide: bar.vm && bar.vm.hasWorkspace ? Text.ElideMiddle : Text.ElideRight
                }
            }
            MouseArea {
                id: pickerArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: if (bar.vm) bar.vm.openWorkspaces()
            }
            ToolTip.visible: pickerArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: !bar.vm ? "" : picker.compact ? bar.vm.workspaceLabel : bar.vm.texts.workspacePicker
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
