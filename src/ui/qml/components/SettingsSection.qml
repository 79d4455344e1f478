import QtQuick
import Veltrio
import Veltrio.Core

// A collapsed section card of the settings page: an icon, a title and a subtitle in a header that
// folds the content in and out.
HomeCard {
    id: section
    property string icon
    property string title
    property string subtitle
    property bool expanded: false
    property string headerName
    default property alias body: holder.data
    spacing: 14

    Item {
        width: parent.width
        height: header.height
        objectName: section.headerName
        Row {
            id: header
            width: parent.width
            spacing: 12
            Rectangle {
                width: 32; height: 32
                radius: 8
                color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.09)
                HomeIcon { anchors.centerIn: parent; width: 18; height: 18; name: section.icon; color: Theme.primary }
            }
            Column {
                width: parent.width - 32 - 12 - 18 - 12
                spacing: 2
                Text {
                    width: parent.width
                    text: section.title
                    wrapMode: Text.WordWrap
                    color: Theme.text
                    font.pixelSize: Theme.bodySize + 2
                    font.weight: Font.DemiBold
                }
                Text {
                    width: parent.width
                    text: section.subtitle
                    wrapMode: Text.WordWrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize + 1
                }
            }
            HomeIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: section.expanded ? "chevronUp" : "chevronDown"
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: section.expanded = !section.expanded
        }
    }
    Column {
        id: holder
        width: parent.width
        spacing: 12
        visible: section.expanded
    }
}
