import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The round send / stop button (40 × 40): an up arrow, accent-coloured when a message can go; a
// stop square while a reply is in progress. Tab reaches it, Space or Return presses it, and a
// screen reader reads what it does.
AbstractButton {
    id: button
    property bool busy: false
    // The stop face's tooltip.
    property string stopText: Strings.stop
    readonly property string label: busy ? button.stopText : Strings.send
    implicitWidth: 40
    implicitHeight: 40
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    background: Rectangle {
        radius: 20
        color: button.busy ? Theme.text
                           : (button.enabled ? (button.hovered ? Qt.darker(Theme.primary, 1.1) : Theme.primary) : "#E4E4DF")
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.selection
    }
    contentItem: Item {
        ChatIcon {
            objectName: button.busy ? "stopIcon" : "sendIcon"
            anchors.centerIn: parent
            width: 20; height: 20
            name: button.busy ? "stop" : "send"
            strokeWidth: 2.2
            color: button.enabled ? Theme.onAccent : "#A5A59E"
        }
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: label
}
