import QtQuick
import Veltrio

// One turn of the transcript: the user's bubble on the right (at most 460 wide), or the
// assistant's column on the left (at most 720 wide) with its status row, its items and, while it
// is the newest and streaming, the cursor.
Item {
    id: turn
    objectName: "turn-" + key
    required property string key
    required property bool isUser
    required property bool isPlaceholder
    required property string displayRole
    required property bool streaming
    required property bool showCursor
    required property string status
    required property var items
    property real inset: 8
    property var transcript
    property var vm

    readonly property real available: Math.max(0, width - 2 * inset)

    // A turn taller than a few screens (a long reply, a long code block streaming in) keeps only
    // the items near the list's visible area loaded: the others are parked at the height they had,
    // so the scene the renderer walks and moves every frame stays the size of a few screens, not
    // of the whole reply. The visible area here is in the column's coordinates.
    readonly property Item view: ListView.view
    readonly property bool tall: view !== null && !isUser && column.height > 3 * view.height
    readonly property real viewTop: tall ? view.contentY - y - column.y : 0
    function farFromView(itemY, itemHeight) {
        return tall && (itemY + itemHeight < viewTop - view.height || itemY > viewTop + 2 * view.height)
    }
    Connections {
        target: turn.tall ? turn.view : null
        function onWidthSettled() {
            for (let i = 0; i < itemRepeater.count; ++i) {
                const item = itemRepeater.itemAt(i)
                if (item)
                    item.refit()
            }
        }
    }
    implicitHeight: isUser ? bubble.height : column.height
    height: implicitHeight

    // --- the user's bubble ---
    Rectangle {
        id: bubble
        objectName: "userBubble"
        visible: turn.isUser
        anchors.right: parent.right
        anchors.rightMargin: turn.inset
        readonly property real maxWidth: Math.min(460, turn.available)
        width: Math.min(maxWidth, Math.max(40, bubbleItems.naturalWidth + 28))
        height: turn.isUser ? bubbleItems.height + 20 : 0
        radius: 16
        color: "#F1F1EE"

        Column {
            id: bubbleItems
            property real naturalWidth: 0
            x: 14
            y: 10
            width: bubble.width - 28
            spacing: 6
            Repeater {
                model: turn.isUser ? turn.items : null
                delegate: TranscriptItem {
                    width: bubbleItems.width
                    measured: true
                    gapAbove: bubbleItems.spacing
                    turnKey: turn.key
                    transcript: turn.transcript
                    vm: turn.vm
                    onNaturalWidthChanged: bubbleItems.measure()
                    Component.onCompleted: bubbleItems.measure()
                }
            }
            function measure() {
                let w = 0
                for (let i = 0; i < children.length; ++i)
                    if (children[i].naturalWidth !== undefined)
                        w = Math.max(w, children[i].naturalWidth)
                naturalWidth = w
            }
        }
    }

    // --- the assistant's column ---
    Column {
        id: column
        objectName: "assistantColumn"
        visible: !turn.isUser
        x: turn.inset
        width: Math.min(720, turn.available)
        spacing: 8
        height: turn.isUser ? 0 : implicitHeight

        Row {
            objectName: "turnStatus"
            spacing: 6
            height: 18
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 6; height: 6; radius: 3
                color: turn.streaming ? Theme.primary : "#C9C9C2"
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: turn.status
                color: turn.streaming ? Theme.primary : Theme.faintText
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: turn.displayRole
                color: Theme.faintText
                font.pixelSize: 11
            }
        }

        Repeater {
            id: itemRepeater
            model: turn.isUser ? null : turn.items
            delegate: TranscriptItem {
                width: column.width
                parked: turn.farFromView(y, height)
                gapAbove: column.spacing
                turnKey: turn.key
                transcript: turn.transcript
                vm: turn.vm
            }
        }

        TranscriptCursor {
            objectName: "streamingCursor"
            visible: turn.showCursor
            color: Theme.primary
        }
    }
}
