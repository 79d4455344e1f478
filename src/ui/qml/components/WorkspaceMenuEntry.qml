import QtQuick
import QtQuick.Layouts
import Veltrio

// One entry of the workspace picker's menu: an icon, a title and, when given, a muted second line.
Rectangle {
    id: entry
    property string iconName
    property color iconColor: Theme.secondaryText
    property string title
    property string detail
    signal chosen()

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 14
    radius: 6
    color: hover.containsMouse ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.06) : "transparent"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 8
        TaskIcon {
            width: 14; height: 14
            name: entry.iconName
            color: entry.iconColor
        }
        ColumnLayout {
            id: column
            Layout.fillWidth: true
            spacing: 1
            Text {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: entry.title
                color: Theme.text
                font.pixelSize: Theme.bodySize
            }
            Text {
                Layout.fillWidth: true
                visible: entry.detail.length > 0
                elide: Text.ElideMiddle
                text: entry.detail
                color: Theme.faintText
                font.pixelSize: 11
            }
        }
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: entry.chosen()
    }
}
