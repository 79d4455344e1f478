import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The round send / stop button (40 × 40): an up arrow, accent-coloured when a message can go; a
// stop square while a reply is in progress.
Rectangle {
    id: button
    property bool busy: false
    // The stop face's tooltip.
    property string stopText: Strings.stop
    signal clicked()
    width: 40
    height: 40
    radius: 20
    color: busy ? Theme.text : (enabled ? (area.containsMouse ? Qt.darker(Theme.primary, 1.1) : Theme.primary) : "#E4E4DF")

    ChatIcon {
        objectName: button.busy ? "stopIcon" : "sendIcon"
        anchors.centerIn: parent
        width: 20; height: 20
        name: button.busy ? "stop" : "send"
        strokeWidth: 2.2
        color: button.enabled ? Theme.onAccent : "#A5A59E"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    ToolTip.visible: area.containsMouse
    ToolTip.delay: 600
    ToolTip.text: busy ? button.stopText : Strings.send
}
