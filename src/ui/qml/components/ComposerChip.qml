import QtQuick
import Veltrio

// A pill-shaped label with an icon; it has no action.
Rectangle {
    id: chip
    property string icon
    property alias text: label.text
    implicitWidth: Math.min(label.implicitWidth + 14 + 5 + 20, 180)
    implicitHeight: 28
    radius: Theme.pillRadius
    color: "#F5F5F2"
    border.color: Theme.hairline
    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 10
        spacing: 5
        ChatIcon {
            anchors.verticalCenter: parent.verticalCenter
            width: 14; height: 14
            name: chip.icon
            color: Theme.secondaryText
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
