import QtQuick
import Veltrio

// One fact in a small rounded box: the main text, then a muted caption; at most 220 wide, one line.
Rectangle {
    id: chip
    property string text
    property string caption
    readonly property real captionRoom: captionText.visible ? captionText.implicitWidth + 6 : 0
    implicitWidth: Math.min(220, main.implicitWidth + captionRoom + 16)
    implicitHeight: 24
    radius: 6
    color: Theme.sidebar
    border.color: Theme.hairline

    Text {
        id: main
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, chip.width - 16 - chip.captionRoom)
        elide: Text.ElideRight
        text: chip.text
        color: Theme.text
        font.pixelSize: Theme.smallSize
    }
    Text {
        id: captionText
        anchors.verticalCenter: parent.verticalCenter
        x: main.x + Math.min(main.implicitWidth, main.width) + 6
        visible: chip.caption.length > 0
        text: chip.caption
        color: Theme.faintText
        font.pixelSize: 11
    }
}
