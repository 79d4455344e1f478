import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core

// The workspace picker for the chat page's top bar: a pill with the current workspace's shortened
// path, and below it a menu with the workspace, the six newest recent workspaces, "Choose
// workspace" and "Open workspace settings". Reads `Screens.workspace`. Compact, only the folder
// shows (the tooltip names the workspace).
Item {
    id: picker
    objectName: "workspacePicker"
    readonly property var vm: Screens.workspace !== undefined ? Screens.workspace : null
    property bool compact: false
    property bool chooserAsked: false
    // Why the folder chooser could not open, shown in the menu until the next try.
    property string chooserError
    implicitWidth: compact ? 35 : Math.min(240, pickerText.implicitWidth + 14 + 6 + 24)
    implicitHeight: 28

    function choose(value) {
        menu.close()
        if (!vm)
            return
        chooserAsked = true
        vm.choosePickerEntry(value)
        chooserAsked = false
    }

    AbstractButton {
        id: pill
        objectName: "workspacePickerButton"
        anchors.fill: parent
        leftPadding: picker.compact ? 10 : 12
        rightPadding: picker.compact ? 10 : 12
        topPadding: 0
        bottomPadding: 0
        hoverEnabled: true
        ToolTip.visible: hovered
        ToolTip.text: picker.compact ? pickerText.text : Strings.workspaceTitle
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: Strings.workspaceTitle + ": " + pickerText.text
        ToolTip.delay: 400
        background: Rectangle {
            radius: height / 2
            color: pill.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.06) : Theme.card
            border.color: Theme.hairline
        }
        contentItem: Item {
            Row {
                id: pillRow
                anchors.verticalCenter: parent.verticalCenter
                width: pill.availableWidth
                spacing: 6
                TaskIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14; height: 14
                    name: "folder"
                    color: picker.vm && picker.vm.hasWorkspace ? Theme.primary : Theme.faintText
                }
                Text {
                    id: pickerText
                    objectName: "workspacePickerText"
                    visible: !picker.compact
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, Math.min(implicitWidth, pill.availableWidth - 20))
                    elide: Text.ElideMiddle
                    text: picker.vm ? picker.vm.workspacePath : Strings.noWorkspaceSelected
                    color: Theme.text
                    font.pixelSize: Theme.smallSize
                }
            }
        }
        onClicked: menu.open()
    }

    Popup {
        id: menu
        objectName: "workspacePickerMenu"
        y: pill.height + 4
        width: 300
        // Kept inside the window, however narrow.
        margins: 8
        padding: 6
        // Takes the keyboard so that Esc closes it and Tab walks its entries.
        focus: true
        background: Rectangle { radius: 10; color: Theme.card; border.color: Theme.hairline }

        contentItem: ColumnLayout {
            spacing: 2
            Accessible.role: Accessible.PopupMenu
            Accessible.name: Strings.workspaceTitle
            // The workspace itself; not a choice.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                spacing: 2
                Text {
                    objectName: "pickerHeaderName"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: picker.vm ? picker.vm.workspaceName : Strings.noWorkspaceSelected
                    color: Theme.text
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "pickerHeaderPath"
                    Layout.fillWidth: true
                    elide: Text.ElideMiddle
                    text: picker.vm ? picker.vm.pickerHeaderPath : Strings.sessionWorkspaceNotSelected
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                }
            }
            Text {
                objectName: "pickerChooserError"
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.rightMargin: 8
                visible: picker.chooserError.length > 0
                text: picker.chooserError
                wrapMode: Text.Wrap
                color: Theme.error
                font.pixelSize: Theme.smallSize
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.topMargin: 4
                visible: recentRepeater.count > 0
                text: Strings.recentWorkspaces
                color: Theme.faintText
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
            Repeater {
                id: recentRepeater
                model: picker.vm ? picker.vm.recentWorkspaces : null
                delegate: WorkspaceMenuEntry {
                    required property string name
                    required property string displayPath
                    required property bool current
                    required property string value
                    objectName: "recentEntry_" + index
                    required property int index
                    iconName: current ? "check" : "folder"
                    iconColor: current ? Theme.success : Theme.secondaryText
                    title: name
                    detail: displayPath
                    onChosen: picker.choose(value)
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                height: 1
                color: Theme.hairline
            }
            WorkspaceMenuEntry {
                objectName: "pickerChooseEntry"
                iconName: "folderPlus"
                title: Strings.chooseWorkspace
                onChosen: picker.choose("__choose_workspace__")
            }
            WorkspaceMenuEntry {
                objectName: "pickerSettingsEntry"
                iconName: "gear"
                title: Strings.openWorkspaceSettings
                onChosen: picker.choose("__workspace_settings__")
            }
        }
    }

    FileChooser {
        id: folderChooser
        objectName: "pickerFolderChooser"
        folder: true
        title: Strings.chooseWorkspace
        onChosen: (urls) => { if (picker.vm) picker.vm.chooseWorkspace(urls[0].toString()) }
        onFailed: (message) => {
            picker.chooserError = message
            menu.open()
        }
    }

    Connections {
        target: picker.vm
        function onChooseFolderRequested() {
            if (picker.chooserAsked) {
                picker.chooserError = ""
                folderChooser.open()
            }
        }
    }
}
