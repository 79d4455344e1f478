import QtQuick
import Veltrio
import Veltrio.Core

// A page that is not built yet: its name and a line on what it will hold, never a blank area.
Item {
    id: placeholder
    property string title
    property string detail

    Column {
        objectName: "pagePlaceholder"
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 520)
        spacing: 8
        Text {
            objectName: "pagePlaceholderTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: placeholder.title
            color: Theme.text
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "pagePlaceholderDetail"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: placeholder.detail
            color: Theme.secondaryText
            font.pixelSize: Theme.bodySize
        }
    }
}
