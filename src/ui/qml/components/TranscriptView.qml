import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The transcript: a list laid out from the bottom (row 0, the newest turn, sits at the bottom, so
// a growing reply stays in view), 24 apart, centred with an inset that grows with the width. It
// tells the view model where it is and scrolls to the bottom when asked: at once, or over 220 ms.
Item {
    id: root
    objectName: "transcript"
    property var vm
    readonly property var model: vm ? vm.transcript : null
    readonly property real inset: 8 + Math.max(0, Math.min(80, (width - 720) / 2))

    ListView {
        id: list
        objectName: "transcriptList"
        anchors.fill: parent
        model: root.model
        verticalLayoutDirection: ListView.BottomToTop
        spacing: 24
        // The insets as header and footer: in a list laid out from the bottom the header sits at
        // the bottom, below the newest turn (margins would not be part of its resting place).
        header: Item { width: 1; height: 36 }
        footer: Item { width: 1; height: 28 }
        cacheBuffer: 1600
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        reuseItems: false

        // The content's bottom edge against the view's bottom edge.
        readonly property real bottomY: originY + contentHeight - height
        readonly property real offsetFromBottom: Math.max(0, bottomY - contentY)
        readonly property real maxExtent: Math.max(0, contentHeight - height)

        delegate: TranscriptTurn {
            width: list.width
            inset: root.inset
            transcript: root.model
            vm: root.vm
        }

        // The parked items of a tall turn keep the height they had at the width they were laid
        // out at. Once the width has stopped changing for a moment, the turns lay those items out
        // again at the new one: doing it at every step of a resize would load them all each frame.
        signal widthSettled()
        Timer { id: widthSettle; interval: 150; onTriggered: list.widthSettled() }
        onWidthChanged: widthSettle.restart()

        ScrollBar.vertical: ScrollBar { objectName: "transcriptScrollBar"; policy: ScrollBar.AsNeeded }

        // Computed here, not read from the bindings above: those may not have caught up yet when
        // a change handler runs.
        function report() {
            if (!root.model)
                return
            const bottom = list.originY + list.contentHeight - list.height
            root.model.setScrollMetrics(list.count > 0 && list.height > 0, Math.max(0, list.contentHeight - list.height),
                                        Math.max(0, bottom - list.contentY))
        }
        onContentYChanged: report()
        onContentHeightChanged: report()
        onOriginYChanged: report()
        onHeightChanged: report()
        onCountChanged: report()

        NumberAnimation {
            id: follow
            target: list
            property: "contentY"
            duration: 220
            easing.type: Easing.OutCubic
        }

        function scrollToBottom(animated) {
            follow.stop()
            list.forceLayout()
            if (!animated || list.maxExtent <= 0) {
                list.positionViewAtBeginning()
                return
            }
            follow.from = list.contentY
            follow.to = list.bottomY
            follow.start()
        }
    }

    Connections {
        target: root.model
        ignoreUnknownSignals: true
        // After the next frame, when the new rows are laid out.
        function onScrollToBottomRequested(animated) { Qt.callLater(list.scrollToBottom, animated) }
    }

    Text {
        id: emptyText
        objectName: "transcriptEmpty"
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 460)
        visible: root.model !== null && root.model.count === 0
        // Two even lines broken at a clause read better centred than the widest fit, which leaves
        // a word alone on the last line (or parts the characters of a Chinese word).
        text: root.vm ? root.vm.evenLines(Strings.emptyChat, font, width) : Strings.emptyChat
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
        lineHeight: 1.4
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
