import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio

// One entry of the workspace picker's menu: an icon, a title and, when given, a muted second line.
// A button: it takes the keyboard focus (Tab, Space, Return) and is named for screen readers.
AbstractButton {
    id: entry
    property string iconName
    property color iconColor: Theme.secondaryText
    property string title
    property string detail
    signal chosen()

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 14
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    leftPadding: 8
    rightPadding: 8
    Accessible.role: Accessible.MenuItem
    Accessible.name: detail.length > 0 ? title + ", " + detail : title
    Keys.onReturnPressed: entry.clicked()
    Keys.onEnterPressed: entry.clicked()
    onClicked: entry.chosen()

    background: Rectangle {
        radius: 6
        color: entry.hovered || entry.visualFocus || entry.down ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.06) : "transparent"
        border.color: entry.visualFocus ? Theme.primary : "transparent"
    }

    contentItem: RowLayout {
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

    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
