import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The page frame of the home, guide and settings pages: a scrolling page with the title, the
// subtitle (at most 760 wide) and the content, all at most 980 wide and centred at the top; side
// margins 42 on pages at least 1100 wide, else 28.
Item {
    id: scaffold
    property string title
    property string subtitle
    default property alias content: body.data
    // The width the content has (for layouts that depend on it).
    readonly property real contentWidth: column.width
    property alias flickable: flick

    Flickable {
        id: flick
        objectName: "pageFlickable"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 64
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Column {
            id: column
            readonly property real margin: scaffold.width >= 1100 ? 42 : 28
            width: Math.min(980, scaffold.width - 2 * margin)
            x: (scaffold.width - width) / 2
            y: 32
            spacing: 8
            Text {
                objectName: "pageTitle"
                width: parent.width
                text: scaffold.title
                wrapMode: Text.WordWrap
                color: Theme.text
                font.pixelSize: Theme.titleSize + 4
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "pageSubtitle"
                width: Math.min(760, parent.width)
                visible: text !== ""
                text: scaffold.subtitle
                wrapMode: Text.WordWrap
                color: Theme.secondaryText
                font.pixelSize: Theme.bodySize + 1
                lineHeight: 1.15
            }
            Item { width: 1; height: 12 }
            Column {
                id: body
                width: parent.width
                spacing: 14
            }
        }
    }
}
