import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The composer card (at most 720 wide, the drop target): the attachment tray, the text field (2 to
// 6 lines) and the bottom row with the attachment menu, the two labels and the send / stop button.
// Return sends, Shift+Return breaks the line, Return while an input method composes only commits
// it; Esc stops a reply; Ctrl+V attaches a copied image or copied files. The field keeps its focus
// while a reply streams; Return then keeps the message and the note above the field says why.
// Return while the chat is not connected keeps the message (read-only) until the connection comes
// and it goes; the stop button or Esc ends the wait.
Item {
    id: root
    objectName: "composer"
    property var vm
    readonly property alias input: input
    readonly property bool hasText: input.text.trim().length > 0
    implicitHeight: card.height + 16

    Rectangle {
        id: card
        objectName: "composerCard"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 0
        width: Math.min(720, root.width - 32)
        height: column.height + 20
        radius: 16
        color: Theme.card
        border.color: root.vm && root.vm.dragging ? Theme.primary : "#DCDCD6"
        border.width: root.vm && root.vm.dragging ? 2 : 1

        Column {
            id: column
            x: 12
            y: 10
            width: parent.width - 24
            spacing: 8

            ComposerAttachmentTray {
                width: parent.width
                vm: root.vm
                visible: root.vm !== null && root.vm.showTray
            }

            // Why the message is still here, or what it waits for.
            Row {
                width: parent.width
                spacing: 6
                visible: noteText.text.length > 0
                Spinner {
                    objectName: "composerWaitSpinner"
                    // Beside the note's first line.
                    y: 1
                    width: 14; height: 14
                    visible: root.vm !== null && root.vm.waitingToSend
                }
                Text {
                    id: noteText
                    objectName: "composerNote"
                    width: parent.width - (root.vm !== null && root.vm.waitingToSend ? 20 : 0)
                    text: root.vm ? root.vm.composerNote : ""
                    color: root.vm !== null && root.vm.waitingToSend ? Theme.secondaryText : Theme.warning
                    font.pixelSize: Theme.smallSize
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Flickable {
                id: scroller
                width: parent.width
                readonly property real lineHeight: input.font.pixelSize * 1.45
                height: Math.min(Math.max(input.implicitHeight, lineHeight * 2 + input.topPadding + input.bottomPadding),
                                 lineHeight * 6 + input.topPadding + input.bottomPadding)
                contentWidth: width
                contentHeight: input.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                function ensureVisible(r) {
                    if (contentY >= r.y)
                        contentY = r.y
                    else if (contentY + height <= r.y + r.height)
                        contentY = r.y + r.height - height
                }

                TextArea.flickable: TextArea {
                    id: input
                    objectName: "composerInput"
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    font.pixelSize: Theme.bodySize + 1
                    color: Theme.text
                    placeholderText: root.vm && root.vm.dragging ? Strings.dropFilesHere : Strings.chatComposerHint
                    placeholderTextColor: Theme.faintText
                    // No corrections, suggestions or smart punctuation.
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    leftPadding: 4
                    rightPadding: 4
                    topPadding: 6
                    bottomPadding: 6
                    background: null
                    // A message waiting for the connection is sent as it stands.
                    readOnly: root.vm !== null && root.vm.waitingToSend
                    onCursorRectangleChanged: scroller.ensureVisible(cursorRectangle)

                    Keys.onPressed: (event) => root.handleKey(event)
                    // Tab leaves the message for the buttons below it (a message has no use for tab
                    // characters); Shift+Tab goes back the way it came.
                    KeyNavigation.tab: attachButton.enabled ? attachButton : action
                    KeyNavigation.priority: KeyNavigation.BeforeItem
                }
            }

            Item {
                id: bottomRow
                width: parent.width
                height: 40

                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    // The attachment menu: a round plus (a spinner while attachments load).
                    AbstractButton {
                        id: attachButton
                        objectName: "attachButton"
                        implicitWidth: 32; implicitHeight: 32
                        anchors.verticalCenter: parent.verticalCenter
                        enabled: root.vm !== null && !root.vm.loadingAttachments
                        hoverEnabled: true
                        focusPolicy: Qt.StrongFocus
                        Accessible.role: Accessible.Button
                        Accessible.name: Strings.addAttachment
                        Keys.onReturnPressed: attachButton.clicked()
                        Keys.onEnterPressed: attachButton.clicked()
                        onClicked: attachMenu.open()
                        background: Rectangle {
                            radius: 16
                            color: attachButton.hovered && attachButton.enabled ? "#EFEFEB" : "#F5F5F2"
                            border.width: attachButton.visualFocus ? 2 : 1
                            border.color: attachButton.visualFocus ? Theme.primary : Theme.hairline
                        }
                        contentItem: Item {
                            Spinner {
                                anchors.centerIn: parent
                                width: 16; height: 16
                                visible: root.vm !== null && root.vm.loadingAttachments
                            }
                            ChatIcon {
                                anchors.centerIn: parent
                                width: 16; height: 16
                                visible: !(root.vm !== null && root.vm.loadingAttachments)
                                name: "plus"
                                color: Theme.text
                            }
                        }
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        ToolTip.visible: attachButton.hovered && !attachMenu.visible
                        ToolTip.delay: 600
                        ToolTip.text: Strings.addAttachment

                        Menu {
                            id: attachMenu
                            objectName: "attachMenu"
                            y: -height - 6
                            // The chosen action runs once the menu has closed.
                            property var pending: null
                            onClosed: {
                                const action = pending
                                pending = null
                                if (action)
                                    Qt.callLater(action)
                            }
                            MenuItem {
                                objectName: "menuScreenshot"
                                text: Strings.takeScreenshot
                                visible: root.vm !== null && root.vm.screenshotAvailable
                                height: visible ? implicitHeight : 0
                                icon.width: 0
                                onTriggered: attachMenu.pending = () => { if (root.vm) root.vm.captureScreenshot() }
                            }
                            MenuItem {
                                objectName: "menuAddFiles"
                                text: Strings.addFiles
                                onTriggered: attachMenu.pending = () => filesChooser.open()
                            }
                            MenuItem {
                                objectName: "menuAddFolder"
                                text: Strings.addFolder
                                onTriggered: attachMenu.pending = () => folderChooser.open()
                            }
                        }
                    }

                    ComposerChip { objectName: "askChip"; anchors.verticalCenter: parent.verticalCenter; icon: "shield"; text: root.vm ? root.vm.texts.ask : "" }
                    ComposerChip { objectName: "modelChip"; anchors.verticalCenter: parent.verticalCenter; icon: "sparkle"; text: Strings.defaultModel }
                }

                ComposerActionButton {
                    id: action
                    objectName: "composerAction"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    // Stops a reply, or the wait of a message for the connection.
                    busy: root.vm !== null && (root.vm.busy || root.vm.waitingToSend)
                    stopText: root.vm !== null && root.vm.waitingToSend ? root.vm.texts.cancelSending : Strings.stop
                    enabled: busy || (root.vm !== null && root.vm.canSend && (root.hasText || root.vm.hasAttachments))
                    onClicked: busy ? root.vm.stop() : root.send()
                }
            }
        }

        DropArea {
            id: drop
            objectName: "composerDrop"
            anchors.fill: parent
            onEntered: (event) => { if (root.vm) root.vm.dragging = true }
            onExited: if (root.vm) root.vm.dragging = false
            onDropped: (event) => {
                if (!root.vm)
                    return
                root.vm.dragging = false
                root.vm.addAttachmentUrls(event.urls)
                event.acceptProposedAction()
            }
        }
    }

    // A chooser that cannot open its dialog says why on the tray's error line.
    FileChooser {
        id: filesChooser
        objectName: "filesChooser"
        title: Strings.addFiles
        onChosen: (urls) => { if (root.vm) root.vm.addAttachmentUrls(urls) }
        onFailed: (message) => { if (root.vm) root.vm.reportPickerError(Strings.addFiles, message) }
    }
    FileChooser {
        id: folderChooser
        objectName: "folderChooser"
        folder: true
        title: Strings.addFolder
        onChosen: (urls) => { if (root.vm) root.vm.addAttachmentUrls(urls) }
        onFailed: (message) => { if (root.vm) root.vm.reportPickerError(Strings.addFolder, message) }
    }

    function send() {
        if (root.vm && root.vm.send(input.text))
            input.clear()
        input.forceActiveFocus()
    }

    function handleKey(event) {
        if (event.key === Qt.Key_Escape) {
            if (root.vm && root.vm.handleEscape())
                event.accepted = true
            return
        }
        if (event.matches(StandardKey.Paste)) {
            if (root.vm && root.vm.pasteFromClipboard())
                event.accepted = true
            return
        }
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        // Shift+Return: the field breaks the line.
        if (event.modifiers & Qt.ShiftModifier)
            return
        event.accepted = true
        // An input method's composition is committed, not sent.
        if (input.inputMethodComposing || input.preeditText.length > 0) {
            Qt.inputMethod.commit()
            return
        }
        if (root.hasText || (root.vm && root.vm.hasAttachments))
            root.send()
    }

    // The skills page's prepared prompt replaces the text, with the cursor at its end.
    function takePrompt() {
        if (!root.vm)
            return
        const prompt = root.vm.takePendingPrompt()
        if (prompt.length > 0) {
            input.text = prompt
            input.cursorPosition = prompt.length
            input.forceActiveFocus()
        }
    }
    Connections {
        target: root.vm
        ignoreUnknownSignals: true
        function onPendingPromptReady() { root.takePrompt() }
        // The message that waited for the connection went.
        function onComposerSent() { input.clear() }
    }
    Component.onCompleted: {
        takePrompt()
        input.forceActiveFocus()
    }
}
