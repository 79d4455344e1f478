import QtQuick
import Veltrio

// A compact text button: outlined, or filled with the accent colour.
Rectangle {
    id: button
    property alias text: label.text
    property bool filled: false
    signal clicked()
    implicitWidth: Math.min(label.implicitWidth + 24, 220)
    implicitHeight: 28
    radius: 8
    color: filled ? (area.containsMouse ? Qt.darker(Theme.primary, 1.1) : Theme.primary)
                  : (area.containsMouse ? "#EFEFEB" : "#FFFFFF")
    border.color: filled ? "transparent" : Theme.hairline
    opacity: enabled ? 1 : 0.45

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, button.width - 16)
        elide: Text.ElideRight
        color: button.filled ? "#FFFFFF" : Theme.text
        font.pixelSize: Theme.buttonFontSize
        font.weight: Font.Medium
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
