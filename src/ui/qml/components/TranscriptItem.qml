import QtQuick
import QtQuick.Controls
import Veltrio

// One item of a turn: a Markdown block, a chunk of a code block (the first with its language and a
// copy button), the plain tail of a streaming text, a process row (thinking, tool) or a raw card.
// All text is selectable.
Item {
    id: entry
    objectName: "item-" + itemKey
    required property string kind
    required property string itemKey
    required property string text
    required property string language
    required property bool codeFirst
    required property bool codeLast
    required property string icon
    required property string title
    required property string summary
    required property string tone
    required property bool mono
    required property bool busy
    required property bool expanded
    required property bool hasDetails
    required property bool isError
    property string turnKey
    // The space the column leaves above the item.
    property real gapAbove: 0
    property var transcript
    property var vm
    // The width the content would take without wrapping, for a user's bubble to shrink to. Only
    // bubbles ask for it: once a text edit's implicit width is read, it lays its whole text out
    // twice on every change (unwrapped to measure, then wrapped), which a long streaming reply
    // cannot afford.
    property bool measured: false
    readonly property real naturalWidth: measured && loader.item && loader.item.naturalWidth !== undefined ? loader.item.naturalWidth : 0

    // Far outside the list's visible area in a tall turn: the content is unloaded and the item
    // keeps the height it last had (once it has had one), until it comes near the view again.
    // Loading and unloading follow after the current update: doing either inside the layout pass
    // that moved the item would change the heights that pass is reading. An item comes near the
    // view a screen before it shows, so a load one turn of the event loop later is not seen.
    property bool parked: false
    property real knownHeight: 0
    property bool unloaded: false
    // The width the kept height was laid out at.
    property real knownWidth: 0
    readonly property real loadedHeight: loader.item ? loader.item.implicitHeight : 0
    onLoadedHeightChanged: if (loader.item) knownHeight = loadedHeight
    onParkedChanged: Qt.callLater(entry.settle)
    onKnownHeightChanged: if (parked && !unloaded) Qt.callLater(entry.settle)
    function settle() {
        const park = parked && knownHeight > 0
        if (park && !unloaded)
            knownWidth = width
        unloaded = park
    }
    // The width changed while the item was parked: its text wraps anew, so it is loaded again to
    // take the height it has at this width.
    function refit() {
        if (unloaded && knownWidth !== width)
            remeasure()
    }
    // What a parked item shows changed (a chunk is no longer the last of its block, a text was
    // corrected): it is loaded again to take its new height, and parked again after.
    function remeasure() {
        if (!unloaded)
            return
        unloaded = false
        Qt.callLater(entry.settle)
    }
    onTextChanged: remeasure()
    onKindChanged: remeasure()
    onCodeFirstChanged: remeasure()
    onCodeLastChanged: remeasure()
    onExpandedChanged: remeasure()

    readonly property string monoFamily: vm ? vm.monoFamily : "monospace"
    // The content's height while it is loaded, the last one it had while parked.
    implicitHeight: knownHeight
    height: implicitHeight

    // The last code chunk and the plain tail grow at their end while a reply streams: the new part
    // is appended, so the text edit lays out and draws only the new lines and keeps a selection
    // (setting the whole text would lay out every line again and drop it). A text that does not
    // continue what is shown replaces it.
    function follow(edit) {
        const next = entry.text
        const shown = edit.shown
        if (next === shown)
            return
        if (shown.length > 0 && next.length > shown.length && next.startsWith(shown))
            edit.insert(edit.length, next.substring(shown.length))
        else
            edit.text = next
        edit.shown = next
    }

    Loader {
        id: loader
        width: parent.width
        active: !entry.unloaded
        sourceComponent: entry.kind === "markdown" ? markdownBlock
                       : entry.kind === "code" ? codeChunk
                       : entry.kind === "plain" ? plainTail
                       : processRow
    }

    // The text edits sit in a plain item: a loader reads its item's implicit width, and a text edit
    // whose implicit width has once been read lays its text out twice on every change.
    Component {
        id: markdownBlock
        Item {
            readonly property real naturalWidth: entry.measured ? md.implicitWidth : 0
            implicitHeight: md.implicitHeight
            TextEdit {
                id: md
                objectName: "markdownText"
                width: loader.width
                textFormat: TextEdit.MarkdownText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: entry.isError ? Theme.error : Theme.text
                selectionColor: Theme.selection
                selectedTextColor: Theme.text
                font.pixelSize: Theme.bodySize
                onLinkActivated: (link) => { if (entry.transcript) entry.transcript.linkActivated(link) }
                // The text is parsed and styled apart and shown in one edit, so it is laid out once.
                function show() {
                    if (entry.vm)
                        entry.vm.showMarkdown(md, entry.text)
                    else
                        md.text = entry.text
                }
                Component.onCompleted: show()
                Connections { target: entry; function onTextChanged() { md.show() } }
                HoverHandler { cursorShape: md.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor }
            }
        }
    }

    Component {
        id: codeChunk
        Rectangle {
            id: panel
            objectName: "codeChunk"
            readonly property real naturalWidth: entry.measured ? code.implicitWidth + 24 : 0
            // A later chunk moves its text up into the gap the column leaves above it, so the
            // lines keep one pitch across chunks.
            readonly property real lift: entry.codeFirst ? 0 : entry.gapAbove
            implicitHeight: header.height + code.implicitHeight - lift + (entry.codeLast ? 10 : 0)
            width: loader.width
            color: "#F4F4F1"
            radius: 10
            // Square corners where the block continues in the next or the previous chunk; a later
            // chunk also fills the gap above it, so the block reads as one panel.
            Rectangle { visible: !entry.codeFirst; y: -entry.gapAbove; width: parent.width; height: 12 + entry.gapAbove; color: parent.color }
            Rectangle { visible: !entry.codeLast; anchors.bottom: parent.bottom; width: parent.width; height: 12; color: parent.color }

            // The language and the copy button head the first chunk only; the later chunks of a
            // long block (one is added every 40 lines while it streams) make none of it.
            Loader {
                id: header
                width: parent.width
                height: entry.codeFirst ? 30 : 0
                active: entry.codeFirst
                sourceComponent: Item {
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 12
                        text: entry.language.length > 0 ? entry.language : (entry.vm ? entry.vm.texts.code : "")
                        color: Theme.faintText
                        font.pixelSize: 11
                        font.family: entry.monoFamily
                    }
                    ChatIconButton {
                        objectName: "copyCode"
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        width: 26; height: 26
                        icon: "copy"
                        iconSize: 14
                        tooltip: entry.vm ? entry.vm.texts.copy : ""
                        onClicked: if (entry.vm && entry.transcript) entry.vm.copyText(entry.transcript.codeBlockText(entry.turnKey, entry.itemKey))
                    }
                }
            }
            TextEdit {
                id: code
                objectName: "codeText"
                y: header.height - panel.lift
                x: 12
                width: parent.width - 24
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: Theme.text
                selectionColor: Theme.selection
                selectedTextColor: Theme.text
                font.family: entry.monoFamily
                font.pixelSize: 12
                property string shown
                Component.onCompleted: entry.follow(code)
                Connections { target: entry; function onTextChanged() { entry.follow(code) } }
            }
        }
    }

    Component {
        id: plainTail
        Item {
            readonly property real naturalWidth: entry.measured ? tail.implicitWidth : 0
            implicitHeight: tail.implicitHeight
            TextEdit {
                id: tail
                objectName: "plainTail"
                width: loader.width
                topPadding: 4
                property string shown
                Component.onCompleted: entry.follow(tail)
                Connections { target: entry; function onTextChanged() { entry.follow(tail) } }
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: entry.isError ? Theme.error : Theme.text
                selectionColor: Theme.selection
                selectedTextColor: Theme.text
                font.pixelSize: Theme.bodySize
            }
        }
    }

    Component {
        id: processRow
        TranscriptProcessRow {
            width: loader.width
            icon: entry.icon
            title: entry.title
            summary: entry.summary
            details: entry.text
            tone: entry.tone
            mono: entry.mono
            busy: entry.busy
            expanded: entry.expanded
            hasDetails: entry.hasDetails
            monoFamily: entry.monoFamily
            onToggled: if (entry.transcript) entry.transcript.toggleExpanded(entry.turnKey, entry.itemKey)
        }
    }
}
