import QtQuick
import Veltrio

// A one-line row that opens to show its details: a spinner while busy (else its icon), the title,
// the summary on one line, and a chevron when there are details. Thinking, tool, running-tool,
// failed-tool and raw rows each have their colours.
Rectangle {
    id: row
    objectName: "processRow"
    property string icon
    property string title
    property string summary
    property string details
    property string tone: "thinking"
    property bool mono: false
    property bool busy: false
    property bool expanded: false
    property bool hasDetails: false
    property string monoFamily: "Menlo"
    signal toggled()

    readonly property color tint: tone === "tool" ? "#F1F7F3" : tone === "pendingTool" ? "#EEF5F9" : tone === "toolError" ? Theme.errorContainer : "#F7F7F4"
    readonly property color edge: tone === "tool" ? "#D5E8DC" : tone === "pendingTool" ? "#C9DFEA" : tone === "toolError" ? "#F2C9C4" : Theme.hairline
    readonly property color accent: tone === "tool" ? Theme.success : tone === "pendingTool" ? Theme.primary : tone === "toolError" ? Theme.error : Theme.secondaryText

    implicitHeight: header.height + (expanded ? divider.height + body.implicitHeight + 12 : 0)
    radius: 10
    color: tint
    border.color: edge

    Item {
        id: header
        width: parent.width
        height: 36
        Item {
            id: lead
            x: 10
            width: 16; height: 16
            anchors.verticalCenter: parent.verticalCenter
            Spinner {
                anchors.fill: parent
                visible: row.busy
                color: row.accent
            }
            ChatIcon {
                anchors.fill: parent
                visible: !row.busy
                name: row.icon
                color: row.accent
            }
        }
        Text {
            id: titleText
            objectName: "processTitle"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: lead.right
            anchors.leftMargin: 8
            width: Math.min(implicitWidth, parent.width * 0.5)
            text: row.title
            color: Theme.text
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Text {
            objectName: "processSummary"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: titleText.right
            anchors.leftMargin: 8
            anchors.right: chevron.left
            anchors.rightMargin: 8
            text: row.summary
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        ChatIcon {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: row.hasDetails ? 14 : 0
            height: 14
            visible: row.hasDetails
            name: row.expanded ? "chevronUp" : "chevronDown"
            color: Theme.faintText
        }
        MouseArea {
            anchors.fill: parent
            enabled: row.hasDetails
            cursorShape: row.hasDetails ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: row.toggled()
        }
    }
    Rectangle {
        id: divider
        visible: row.expanded
        anchors.top: header.bottom
        x: 10
        width: parent.width - 20
        height: 1
        color: row.edge
    }
    TextEdit {
        id: body
        objectName: "processDetails"
        visible: row.expanded
        anchors.top: divider.bottom
        anchors.topMargin: 6
        x: 12
        width: parent.width - 24
        text: row.expanded ? row.details : ""
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: row.mono ? TextEdit.WrapAnywhere : TextEdit.Wrap
        color: Theme.text
        selectionColor: Theme.selection
        selectedTextColor: Theme.text
        font.pixelSize: row.mono ? 12 : Theme.smallSize
        font.family: row.mono ? row.monoFamily : Theme.fontFamily
    }
}
