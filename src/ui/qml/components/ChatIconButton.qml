import QtQuick
import QtQuick.Controls
import Veltrio

// A small icon button with a tooltip: square with rounded corners, or round.
Rectangle {
    id: button
    property string icon
    property string tooltip
    property bool round: false
    property color iconColor: Theme.secondaryText
    property int iconSize: 16
    signal clicked()
    implicitWidth: 30
    implicitHeight: 30
    radius: round ? width / 2 : 8
    color: area.containsMouse && enabled ? "#EFEFEB" : "transparent"
    opacity: enabled ? 1 : 0.4

    ChatIcon {
        anchors.centerIn: parent
        width: button.iconSize
        height: button.iconSize
        name: button.icon
        color: button.iconColor
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    ToolTip.visible: area.containsMouse && tooltip.length > 0
    ToolTip.delay: 600
    ToolTip.text: tooltip
}
