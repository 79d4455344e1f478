import QtQuick
import QtQuick.Layouts
import Veltrio

// What a list says when it has nothing: an icon, a title and one line on what will appear here.
Rectangle {
    id: empty
    property string icon
    property string title
    property string explanation
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 36
    radius: 10
    color: Theme.sidebar
    border.color: Theme.hairline

    Column {
        id: column
        anchors.centerIn: parent
        width: empty.width - 32
        spacing: 6
        TaskIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 24; height: 24
            name: empty.icon
            color: Theme.faintText
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: empty.title
            color: Theme.text
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: empty.explanation
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
        }
    }
}
