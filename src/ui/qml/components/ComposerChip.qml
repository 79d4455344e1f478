import QtQuick
import Veltrio

// A pill-shaped label with an icon (the composer's "Ask" and "Default model"). It is a label, not a
// button: flat, no hover or pointer, not reached by Tab, read by a screen reader as text.
Rectangle {
    id: chip
    property string icon
    property alias text: label.text
    implicitWidth: Math.min(label.implicitWidth + 14 + 5 + 20, 180)
    implicitHeight: 28
    radius: Theme.pillRadius
    color: "#F3F3EF"
    border.width: 0
    activeFocusOnTab: false
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text
    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 10
        spacing: 5
        ChatIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: 14; height: 14
            name: chip.icon
            color: Theme.faintText
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, chip.width - 39)
            elide: Text.ElideRight
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
        }
    }
}
